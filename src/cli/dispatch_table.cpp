/*
 * Maps each client command name to a function that takes the words after the name, and answers
 * lookups by a linear scan of the table in order. `client_dispatch_match` runs the first entry
 * whose name equals the given one exactly and reports its exit code. `dispatch_client_command`
 * wraps it and turns a miss into an internal-error message and exit 2. `client_dispatch_names`
 * lists the names for callers that need them. Some entries are lambdas that fix extra arguments,
 * such as lock versus unlock, or that give a body without a useful exit code a fixed 0.
 */
#include "cli/dispatch_table.h"

#include <array>
#include <string>

#include "cli/client_handlers.h"
#include "term_bench/cmd_bench.h"

namespace quorvane::cli {

namespace {

// The two pieces wrap the missing name, so "foo" prints "internal error: 'foo' is not in the
// shared client dispatch table".
constexpr std::string_view kNotInTablePrefix = "internal error: '";
constexpr std::string_view kNotInTableSuffix = "' is not in the shared client dispatch table\n";
constexpr std::string_view kAllFlag = "--all";

using Body = int (*)(Args);

// `name` is compared whole and case-sensitively against the command word, and `body` receives only
// the words that follow it.
struct Entry {
  std::string_view name;
  Body body;
};

// Table order is the search order, so the first entry with a given name wins, and
// `client_dispatch_names` reports names in this order. Captureless lambdas convert to `Body`,
// which lets them sit beside plain functions.
constexpr std::array kTable = {
    Entry{"add", cmd_add},
    Entry{"close", cmd_close},
    Entry{"rename", cmd_rename},
    Entry{"lock", [](Args a) { return cmd_lock(a, true, "lock"); }},
    Entry{"unlock", [](Args a) { return cmd_lock(a, false, "unlock"); }},
    Entry{"net-off", [](Args a) { return cmd_net_toggle(a, true, "net-off"); }},
    Entry{"net-on", [](Args a) { return cmd_net_toggle(a, false, "net-on"); }},
    Entry{"input", cmd_input},
    Entry{"output", cmd_output},
    Entry{"stats", parse_stats_args},
    Entry{"share-link", cmd_share_link},
    Entry{"bg-color", cmd_bg_color},
    Entry{"settings", cmd_settings},
    Entry{"set-font", cmd_set_font},
    Entry{"set-status", cmd_set_status},
    Entry{"set-context", set_context::run},
    Entry{"set-meta", set_meta::run},
    Entry{"logs", logs::run},
    Entry{"announce", work::announce},
    Entry{"bid", work::bid},
    Entry{"award", work::award},
    Entry{"take", work::take},
    Entry{"done", work::done},
    Entry{"wait", await_task::run},
    Entry{"tasks",
          [](Args a) {
            // This entry answers 0 once `work::tasks` returns.
            work::tasks(a);
            return 0;
          }},
    Entry{"brief", brief::run},
    Entry{"fleet", work::fleet},
    Entry{"prune", prune::run},
    Entry{"gossip", gossip::run},
    Entry{"backlog", backlog::run},
    Entry{"style", style::run},
    Entry{"token", cmd_token},
    Entry{"rotate-tokens", cmd_rotate_tokens},
    Entry{"reset-master-token", cmd_reset_master_token},
    Entry{"claude-hook", claude_hook_entry},
    Entry{"remote", remote::run},
    Entry{"dispatch", delegate::run},
    Entry{"brain", cmd_brain},
    Entry{"schedule", cmd_schedule},
    Entry{"tabs", cmd_tabs},
    Entry{"flags", cmd_flags},
    Entry{"log", cmd_log},
    Entry{"bench", [](Args a) { return term_bench::cmd_bench(a); }},
    Entry{"peers", [](Args a) { return cmd_peers(args_contain_all_flag(a)); }},
    Entry{"note", cmd_note},
    Entry{"notes", parse_notes_args},
    Entry{"handoff", handoff_entry},
    Entry{"peek", parse_peek_args},
    // Reached only by callers that dispatch by name.
    Entry{"list", cmd_tabs},
    Entry{"ports", cmd_settings},
    Entry{"limit", parse_limit_args},
    Entry{"bench-lag", parse_bench_lag_args},
};

// Pins the entry count at 52, so adding or dropping a command fails to compile until this number
// is updated too.
static_assert(kTable.size() == 52);

}  // namespace

DispatchResult client_dispatch_match(std::string_view name, Args args) {
  for (const auto& e : kTable) {
    // The body runs inside the lookup, so `code` is that command's own exit status.
    if (e.name == name) return {true, e.body(args)};
  }
  return {false, 0};
}

int dispatch_client_command(std::string_view name, Args args) {
  const auto r = client_dispatch_match(name, args);
  if (r.found) return r.code;
  // The message is built by concatenation rather than formatting, so a name containing braces is
  // printed as it stands.
  std::string msg(kNotInTablePrefix);
  msg += name;
  msg += kNotInTableSuffix;
  write_err(msg);
  return 2;
}

bool args_contain_all_flag(Args args) {
  for (const auto& a : args) {
    if (a == kAllFlag) return true;
  }
  return false;
}

std::vector<std::string_view> client_dispatch_names() {
  std::vector<std::string_view> out;
  for (const auto& e : kTable) out.push_back(e.name);
  return out;
}

}  // namespace quorvane::cli
