// The box names and the cleaning of a single file name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::boxes {

inline constexpr std::string_view kInbox = "inbox";
inline constexpr std::string_view kOutbox = "outbox";

// True exactly for "inbox" and "outbox".
bool is_box_name(std::string_view name);

// The plain file name a text stands for: white space trimmed at both ends;
// of a text with slashes the last element counts (empty and "." elements are
// skipped); none when nothing is left or the element is "..". `text` must be
// UTF-8.
std::optional<std::string> safe_basename(std::string_view text);

}  // namespace quorvane::boxes
