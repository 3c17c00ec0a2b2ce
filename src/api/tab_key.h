// Tab keys in request paths: "/tabs/<index>/<route>" or
// "/tabs/by-id/<id>/<route>", resolved over the published snapshot list.
// Clients write an id as one percent-encoded segment
// (lib/path_segment.h): it is read back before it is compared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::api {

struct TabKeyRef {
  // The index text as written, or the id (without "by-id/") decoded
  // (lib::decode_path_segment).
  std::string key;
  bool by_id = false;
  std::string_view text;  // the whole key as written ("by-id/" included)
};

// Cuts the key out of a path that begins with "/tabs/" and ends with
// `suffix` (e.g. "/output"; empty for the bare "/tabs/<key>"). None when the
// path has another shape.
std::optional<TabKeyRef> cut_tab_key(std::string_view path, std::string_view suffix);

// The key read as an unsigned decimal number (optional leading "+"); none
// for any other text or a number past 64 bits.
std::optional<std::uint64_t> parse_tab_number(std::string_view key);

// The key read as an unsigned decimal index (optional leading "+") when it
// is below `count`; none otherwise.
std::optional<std::size_t> parse_tab_index(std::string_view key, std::size_t count);

// Position in `snapshots` of the tab the key names: by id, the first
// snapshot whose id (`id_of(snapshot)`) equals the key byte for byte; by
// index, `parse_tab_index`. The caller holds the shared-state lock.
template <class Snapshots, class IdOf>
std::optional<std::size_t> resolve_tab_key(const Snapshots& snapshots, std::string_view key, bool by_id,
                                           IdOf id_of) {
  if (!by_id) return parse_tab_index(key, snapshots.size());
  std::size_t i = 0;
  for (const auto& snap : snapshots) {
    if (std::string_view(id_of(snap)) == key) return i;
    ++i;
  }
  return std::nullopt;
}

// Where a key leads: the tab's position, or why none: an index key that
// reads as a number but is not below the count is out of range; any other
// key that names no tab (an unknown id, no number, a number past 64 bits)
// is not found.
struct TabLookup {
  std::optional<std::size_t> index;
  bool out_of_range = false;
};

// `resolve_tab_key` telling the two misses apart. The caller holds the
// shared-state lock.
template <class Snapshots, class IdOf>
TabLookup find_tab(const Snapshots& snapshots, const TabKeyRef& key, IdOf id_of) {
  if (key.by_id) return TabLookup{resolve_tab_key(snapshots, key.key, true, id_of), false};
  const std::optional<std::uint64_t> n = parse_tab_number(key.key);
  if (!n) return TabLookup{};
  if (*n >= snapshots.size()) return TabLookup{std::nullopt, true};
  return TabLookup{static_cast<std::size_t>(*n), false};
}

}  // namespace quorvane::api
