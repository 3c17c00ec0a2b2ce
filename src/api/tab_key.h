// Tab keys in request paths: "/tabs/<index>/<route>" or
// "/tabs/by-id/<id>/<route>", resolved over the published snapshot list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane::api {

struct TabKeyRef {
  std::string_view key;  // the index text, or the id (without "by-id/")
  bool by_id = false;
};

// Cuts the key out of a path that begins with "/tabs/" and ends with
// `suffix` (e.g. "/output"; empty for the bare "/tabs/<key>"). None when the
// path has another shape.
std::optional<TabKeyRef> cut_tab_key(std::string_view path, std::string_view suffix);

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

// Wall-clock Unix milliseconds; 0 before the epoch.
std::uint64_t now_ms();

}  // namespace quorvane::api
