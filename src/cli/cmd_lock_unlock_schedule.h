// The lock / unlock and schedule commands: whether a tab accepts input.
#pragma once

#include <string_view>

namespace quorvane::cli {

inline constexpr std::string_view kScheduleName = "schedule";
// Filled with the command's name, "lock" or "unlock".
inline constexpr std::string_view kLockUsage = "usage: quorvane-headless {} <tab-index-or-uuid>\n";
// Arguments in order: command name, tab index, the state the server reports, and the state that
// was requested.
inline constexpr std::string_view kLockDisagrees = "{}: server reports tab {} is {} (expected {})\n";
// The name gets "ed" appended, so "lock" becomes "locked" and "unlock" becomes "unlocked".
inline constexpr std::string_view kLockDone = "{}ed tab {}\n";
inline constexpr std::string_view kScheduleHelp =
    "usage:\n"
    "  quorvane schedule <tab-idx-or-uuid> \"<opening_hours>\" --tz <iana>\n"
    "  quorvane schedule <tab-idx-or-uuid> --clear\n"
    "\n"
    "examples:\n"
    "  schedule 0 \"Mo-Fr 09:00-18:00\" --tz Europe/Paris\n"
    "  schedule 0 \"Mo-Fr 09:00-12:30,13:30-18:00; PH off\" --tz Europe/Paris\n"
    "  schedule 0 --clear\n";
inline constexpr std::string_view kScheduleUsage =
    "usage: quorvane schedule <tab-idx-or-uuid> \"<rule>\" --tz <iana> | --clear\n";
// Filled with the offending word.
inline constexpr std::string_view kScheduleUnexpected = "schedule: unexpected argument: {}\n";
inline constexpr std::string_view kScheduleNeedsRuleOrClear = "schedule: pass either a rule + --tz, or --clear\n";
inline constexpr std::string_view kScheduleNeedsTz = "schedule: --tz is required when setting a rule\n";
inline constexpr std::string_view kScheduleCleared = "cleared schedule on tab {}\n";
// Arguments: the tab id, the rule, and the time zone as given.
inline constexpr std::string_view kScheduleSet = "set schedule on tab {}: {} ({})\n";

}  // namespace quorvane::cli
