/*
 * Cuts a tab key out of a request path and reads index keys as decimal numbers. cut_tab_key strips
 * "/tabs/" and the route suffix, then either decodes a "by-id/" id segment or keeps the index
 * text; the header's templates resolve the key against the snapshots.
 */
#include "api/tab_key.h"

#include "api/request.h"
#include "api/text_util.h"
#include "lib/path_segment.h"

namespace quorvane::api {

namespace {
constexpr std::string_view kTabsPrefix = "/tabs/";
constexpr std::string_view kByIdPrefix = "by-id/";
}  // namespace

std::optional<TabKeyRef> cut_tab_key(std::string_view path, std::string_view suffix) {
  if (!starts_with(path, kTabsPrefix) || !ends_with(path, suffix)) return std::nullopt;
  // Both checks can pass on a path too short to hold both parts: "/tabs/" with suffix "/" is 6
  // bytes against 7 needed, and the substr length below would underflow.
  if (path.size() < kTabsPrefix.size() + suffix.size()) return std::nullopt;
  std::string_view key = path.substr(kTabsPrefix.size(), path.size() - kTabsPrefix.size() - suffix.size());
  TabKeyRef ref;
  ref.text = key;
  if (starts_with(key, kByIdPrefix)) {
    ref.by_id = true;
    key.remove_prefix(kByIdPrefix.size());
    ref.key = lib::decode_path_segment(key);
  } else {
    ref.key = std::string(key);
  }
  return ref;
}

std::optional<std::uint64_t> parse_tab_number(std::string_view key) { return parse_u64_decimal(key); }

std::optional<std::size_t> parse_tab_index(std::string_view key, std::size_t count) {
  const auto n = parse_u64_decimal(key);
  if (!n || *n >= count) return std::nullopt;
  return static_cast<std::size_t>(*n);
}

}  // namespace quorvane::api
