// The task market commands: announce, bid, award, done and tasks. The
// writing commands append one note to this host's board (no daemon needed);
// done then gives the task's lease back at its home, silently.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/client_api.h"
#include "cli/client_io.h"
#include "fleet/tasks.h"

namespace quorvane::cli::work {

inline constexpr const char* kAgentEnv = "QUORVANE_AGENT";
inline constexpr const char* kTabIdEnv = "_TAB_ID";
inline constexpr std::string_view kCliAgentPrefix = "cli@";

inline constexpr std::string_view kMarketUsage =
    "usage:\n"
    "  quorvane announce <task-id> <title>      post work to the board\n"
    "  quorvane bid <task-id> --cost <n>        offer to do it (lower wins)\n"
    "  quorvane award <task-id> --to <agent>    hand it to a bidder\n"
    "  quorvane take [--ttl <s>] [--dry-run]    lease the best open task for me\n"
    "  quorvane done <task-id> [--fail] [result]  report completion\n"
    "  quorvane tasks [--all]                   show the board\n"
    "\n"
    "Identity comes from $QUORVANE_AGENT, else $_TAB_ID.\n";
inline constexpr std::string_view kAnnounceNeedsTitle = "announce: expected a title\n";
inline constexpr std::string_view kBidNeedsCost = "bid: --cost is required — a bid without a price can't be compared\n";
inline constexpr std::string_view kBidCostNotNumber = "bid: --cost expects a number\n";
inline constexpr std::string_view kAwardNeedsTo = "award: --to <agent> is required\n";
inline constexpr std::string_view kNoOpenTasks =
    "(no open tasks — `quorvane announce <id> <title>` adds one, `--all` shows finished)\n";
inline constexpr std::string_view kTaskKeyPrefix = "task:";
inline constexpr std::string_view kReleasePath = "/claims/release";

// QUORVANE_AGENT when set, else _TAB_ID, trimmed; when that is blank (or
// neither is set) "cli@<board origin>".
std::string agent_identity();

// Where a task's lease lives.
struct TaskHome {
  std::string base_url;
  std::string token;
  std::optional<std::string> host;
};

// This host's API for a task without an origin, announced here, or from a
// host the federation directory does not lead to; otherwise the url and
// token of the configured endpoint that reaches the task's origin, with
// `host` that origin.
TaskHome task_home(const fleet::Task& task, const LocalApi& local);

// A signed 64-bit decimal: an optional sign, then digits, nothing else.
std::optional<std::int64_t> parse_cost(std::string_view text);

// The release request body: {"holder","key"} in that order, two-space indent.
std::string release_body(std::string_view holder, std::string_view key);

}  // namespace quorvane::cli::work
