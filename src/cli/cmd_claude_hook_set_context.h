// The hook bridge of the `claude` agent (`claude-hook <event>`, the hook
// input JSON on standard input) and `set-context`, the tab's context line.
// The hook never fails towards the agent: it exits 0 for every event.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/client_io.h"

namespace quorvane::cli {

inline constexpr std::string_view kHookUsage =
    "usage: quorvane-headless claude-hook <event>\n"
    "  events: session-start, user-prompt, pre-tool, post-tool, stop, notification, session-end\n";
inline constexpr std::string_view kHookUnknownEvent = "claude-hook: unknown event {}";
inline constexpr std::string_view kHookAgentKind = "claude";
inline constexpr std::string_view kClearLabel = "__clear__";
inline constexpr std::size_t kContextMaxChars = 200;
inline constexpr const char* kNoBriefEnv = "QUORVANE_NO_BRIEF";

inline constexpr std::string_view kSetContextNothing =
    "set-context: nothing to set \xE2\x80\x94 pass text, or --clear (see --help)\n";
inline constexpr std::string_view kSetContextNoTab =
    "set-context: QUORVANE env present but _TAB_ID unset \xE2\x80\x94 pass --tab <id>\n";
inline constexpr std::string_view kSetContextErrPrefix = "set-context";
inline constexpr std::string_view kContextSet = "\xE2\x9C\x93 tab context set\n";
inline constexpr std::string_view kContextCleared = "\xE2\x9C\x93 tab context cleared\n";
inline constexpr std::string_view kContextRouteSuffix = "/context";

// "go", "next", "go on", "resume", "proceed", "continue", "keep going"
// (trimmed, ASCII case ignored).
bool is_continuation_prompt(std::string_view text);

// The context line a user prompt sets, or nothing to leave it alone.
std::optional<std::string> context_from_prompt(std::string_view prompt);

// The set-status words of one event (the state last, after "--", so that a
// label or session id beginning with "-" is still taken as a value).
std::vector<std::string> hook_status_args(std::string_view state, const std::optional<std::string>& label,
                                          bool session_start, const std::optional<std::string>& session_id);

// Whether the session brief is printed at session-start: _TAB_ID not blank
// and QUORVANE_NO_BRIEF unset, empty or "0".
bool hook_prints_brief();

int cmd_claude_hook(Args args, std::string_view stdin_text);

}  // namespace quorvane::cli
