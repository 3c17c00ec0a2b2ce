// The output, rename and resize commands: one tab named by a tab key, one
// request each.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvane::cli {

// Prefixes passed to write_err_line for each command's errors.
inline constexpr std::string_view kOutputName = "output";
inline constexpr std::string_view kRenameName = "rename";
inline constexpr std::string_view kResizeName = "resize";
inline constexpr std::string_view kOutputUsage = "usage: quorvane-headless output <tab-index-or-uuid>\n";
inline constexpr std::string_view kRenameUsage = "usage: quorvane-headless rename <tab-index-or-uuid> <new-name>\n";
// Filled with the tab index and the new name as typed.
inline constexpr std::string_view kRenamed = "renamed tab {} \u2192 {}\n";
inline constexpr std::string_view kResizeUsage =
    "resize: pass --cols N --rows M to set a fixed size, or --clear to un-pin\n";
// Filled with the tab index; printed after a --clear.
inline constexpr std::string_view kResizeUnpinned =
    "tab {} size un-pinned (back to window-driven, applies on the next tick)\n";
// Filled with the tab index, then cols, then rows.
inline constexpr std::string_view kResizePinned = "tab {} pinned to {}x{} (applies on the next tick)\n";
inline constexpr std::string_view kResizeRejected = "resize: server rejected \u2014 cols must be >= 2 and rows >= 1\n";
// Filled with the tab key as the user typed it.
inline constexpr std::string_view kResizeNoSuchTab = "resize: no such tab '{}'\n";
// Has no trailing newline, unlike the write_err texts, because it goes through write_err_line with
// the output prefix.
inline constexpr std::string_view kOutputNotUtf8 = "reply body is not valid UTF-8";

// The most output the command reads.
inline constexpr std::size_t kMaxOutputBytes = 10u * 1024 * 1024;

}  // namespace quorvane::cli
