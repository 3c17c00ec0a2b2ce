// `dispatch`: hands work to a coding agent in another tab of this host's
// daemon, either an existing tab (`--to`: the prompt is typed, then Enter
// once the output settles) or a fresh one (`--new`: created, optionally
// named, and the launcher typed with the prompt as its one quoted word), and
// with `--wait` watches the tab until its output stops changing and prints
// its screen as a report.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/client_api.h"
#include "cli/client_io.h"
#include "cli/pace.h"
#include "lib/result.h"
#include "model/json_value.h"

namespace quorvane::cli::delegate {

inline constexpr std::string_view kHelp =
    "usage: quorvane dispatch (--to <tab> | --new) <prompt> [options]\n"
    "Hand work to another tab's agent, or a fresh one, and optionally wait\n"
    "for it to go idle and report its screen back.\n"
    "\n"
    "target (one required):\n"
    "  --to <tab>     existing tab by name (substring), uuid, or index\n"
    "  --new          create a new tab and launch an agent in it\n"
    "\n"
    "options:\n"
    "  --prompt <t>   the work text (or pass it positionally)\n"
    "  --wait         poll until the tab is idle, then print its screen\n"
    "  --quiet <s>    idle window for --wait (default 8s). A streaming agent\n"
    "                (interactive `claude`) works best; a command that's silent\n"
    "                until it finishes (`claude -p`) needs --quiet > its run time\n"
    "  --timeout <s>  max wait (default 300s)\n"
    "  --no-submit    type the prompt but don't press Enter\n"
    "  --name <n>     (--new) name the new tab\n"
    "  --cwd <d>      (--new) working directory\n"
    "  --cmd <c>      (--new) launcher, default \"claude\" (e.g. \"claude -p\")\n"
    "\n"
    "examples:\n"
    "  quorvane dispatch --to b-sorvant \"summarise the failing test and fix it\"\n"
    "  quorvane dispatch --new --name worker --cwd ~/proj \"run the test suite\" --wait\n"
    "  quorvane dispatch --new --cmd \"claude -p\" \"what is 2+2\" --wait\n";
inline constexpr std::string_view kExactlyOne = "dispatch: pass exactly one of --to <tab> or --new (see --help)\n";
inline constexpr std::string_view kUnexpected = "dispatch: unexpected argument: {}\n";
inline constexpr std::string_view kNeedsPrompt = "dispatch: a prompt is required (positional or --prompt)\n";
inline constexpr std::string_view kNoTabMatches = "no tab matches {}";
inline constexpr std::string_view kMultipleMatches = "{} matches multiple tabs \u2014 use a uuid or index";
inline constexpr std::string_view kTabMissingId = "tab missing id";
inline constexpr std::string_view kPostTabs = "POST /tabs: {}";
// Placeholder: the seconds the command waited for its tab.
inline constexpr std::string_view kNoNewTab = "new tab did not appear within {}s";
inline constexpr std::string_view kResolveNewTab = "resolve new tab: {}";
inline constexpr std::string_view kPostInput = "POST input for {}: {}";
inline constexpr std::string_view kGetOutput = "GET output for {}: {}";
inline constexpr std::string_view kReadOutput = "read output for {}: {}";
inline constexpr std::string_view kDispatched = "\u2192 dispatched to tab {}\n";
inline constexpr std::string_view kCreated = "\u2713 created tab {}\n";
inline constexpr std::string_view kLaunched = "\u2192 launched: {} {}\n";
inline constexpr std::string_view kWaiting = "\u23f3 waiting for tab {} to go idle (quiet {}s, timeout {}s)\u2026\n";
inline constexpr std::string_view kReportHeader = "\n===== report from tab {} {}=====\n";
inline constexpr std::string_view kReportTimeout = "(TIMEOUT) ";
inline constexpr std::string_view kReportEnd = "===== end report =====\n";
inline constexpr std::string_view kDefaultCmd = "claude";
inline constexpr std::uint64_t kDefaultQuietSecs = 8;
inline constexpr std::uint64_t kDefaultTimeoutSecs = 300;
inline constexpr std::size_t kMaxOutputBytes = 10 * 1024 * 1024;

// The fixed paces of the command.
inline constexpr std::chrono::milliseconds kSettleFirst{400};
inline constexpr std::chrono::milliseconds kSettlePoll{80};
inline constexpr std::chrono::milliseconds kSettleStill{300};
inline constexpr std::chrono::seconds kSettleCap{5};
inline constexpr std::chrono::milliseconds kNewTabPoll{300};
inline constexpr std::chrono::milliseconds kBeforeLaunch{1500};
inline constexpr std::chrono::seconds kWatchFirst{2};
inline constexpr std::chrono::milliseconds kWatchPoll{750};

struct DispatchOptions {
  std::optional<std::string> to;
  bool new_tab = false;
  std::optional<std::string> prompt;
  bool wait = false;
  std::uint64_t quiet = kDefaultQuietSecs;
  std::uint64_t timeout = kDefaultTimeoutSecs;
  bool submit = true;
  std::optional<std::string> name;
  std::optional<std::string> cwd;
  std::string cmd = std::string(kDefaultCmd);
};

// The options, or the exit code after the help (0) or a usage error (2) was
// printed.
std::variant<DispatchOptions, int> parse_dispatch_args(Args words);

// The next tab value at or after `pos` whose lowered name contains the
// lowered key; `pos` is left after it.
const model::JsonValue* find_named_value(const std::vector<model::JsonValue>& tabs, std::size_t& pos,
                                         std::string_view lowered_key);

// Full-text lower case (Unicode simple mapping).
std::string lower_text(std::string_view text);

lib::Status delegate_post_input(const LocalApi& api, std::string_view tab_id, std::string_view bytes);
lib::Result<std::string> delegate_read_output(const LocalApi& api, std::string_view tab_id);

// The clock and sleep the command paces itself with (tests replace them).
using cli::Pace;
using cli::real_pace;

// The whole command after parsing.
int dispatch(const DispatchOptions& options, const Pace& pace);

}  // namespace quorvane::cli::delegate
