#include "api/tab_key.h"

#include <chrono>

#include "api/request.h"
#include "api/text_util.h"

namespace quorvane::api {

namespace {
constexpr std::string_view kTabsPrefix = "/tabs/";
constexpr std::string_view kByIdPrefix = "by-id/";
}  // namespace

std::optional<TabKeyRef> cut_tab_key(std::string_view path, std::string_view suffix) {
  if (!starts_with(path, kTabsPrefix) || !ends_with(path, suffix)) return std::nullopt;
  if (path.size() < kTabsPrefix.size() + suffix.size()) return std::nullopt;
  std::string_view key = path.substr(kTabsPrefix.size(), path.size() - kTabsPrefix.size() - suffix.size());
  TabKeyRef ref;
  ref.text = key;
  if (starts_with(key, kByIdPrefix)) {
    ref.by_id = true;
    key.remove_prefix(kByIdPrefix.size());
  }
  ref.key = key;
  return ref;
}

std::optional<std::uint64_t> parse_tab_number(std::string_view key) { return parse_u64_decimal(key); }

std::optional<std::size_t> parse_tab_index(std::string_view key, std::size_t count) {
  const auto n = parse_u64_decimal(key);
  if (!n || *n >= count) return std::nullopt;
  return static_cast<std::size_t>(*n);
}

std::uint64_t now_ms() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = duration_cast<seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - secs);
  const auto s = static_cast<std::uint64_t>(secs.count());
  if (s > UINT64_MAX / 1000) return UINT64_MAX;
  return s * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1000000;
}

}  // namespace quorvane::api
