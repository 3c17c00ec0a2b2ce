// Task-market commands: announce, bid, award, take, done, wait, tasks, fleet,
// prune, gossip, backlog. All pass-through; their bodies read their own words.
#include "cli/tree.h"

namespace quorvane::cli::tree {

using grammar::CommandDef;

namespace {

// Builds one pass-through market command whose args help names routine. The short about is always
// set, while a long about is added only when more is non-empty; with an empty more, as for bid,
// award and tasks, the command carries the short about alone.
CommandDef market(const char* name, const std::string& about, const std::string& more, const char* routine) {
  CommandDef c(name);
  c.arg(pass_through_args(passed_to(routine))).about_(about);
  if (!more.empty()) c.long_about_(extend(about, more));
  return c;
}

}  // namespace

// Eleven commands in a fixed order. Routine names don't always follow the command name: wait goes
// to cli::await_task::run, and prune, gossip and backlog go to their own namespaces, while the
// other seven go to cli::work.
std::vector<CommandDef> market_commands() {
  std::vector<CommandDef> out;
  out.push_back(market("announce", "Post work to the shared blackboard: `announce <task-id> <title>`",
                       "The start of a contract net (Smith, 1980): any tab may announce, any tab may take. Task ids "
                       "are free-form but conventionally scoped — `cov:src/api.rs`, `audit:src/relay.rs` — so a "
                       "generator can derive them and stay idempotent.",
                       "cli::work::announce"));
  out.push_back(market("bid", "Offer to do an announced task: `bid <task-id> --cost <n>` (lower wins)", "",
                       "cli::work::bid"));
  out.push_back(market("award", "Hand a task to a bidder: `award <task-id> --to <agent>`", "", "cli::work::award"));
  // The exit status 3 for nothing to take is promised only in this text; nothing here sets it, so
  // it must stay in step with cli::work::take.
  out.push_back(market("take", "Lease the best open task for this agent: `take [--ttl <s>]`",
                       "Ranks open tasks by a hash of (task, agent) so agents spread out without coordinating, then "
                       "claims the first one that is free. Exits 3 when there is nothing to take, so a polling loop "
                       "can tell idle from broken.",
                       "cli::work::take"));
  out.push_back(market("done", "Report a task finished: `done <task-id> [--fail] [result…]`",
                       "The explicit termination signal. Everything else has to infer completion from a screen that "
                       "stopped changing, which is a guess.",
                       "cli::work::done"));
  // The four exit codes (0 done, 1 failed, 3 still running, 4 unknown task) are stated only in
  // this help and must match cli::await_task::run.
  out.push_back(market("wait", "Block until named tasks finish: `wait <task-id>… [--timeout <s>]`",
                       "Reports the outcome as an exit code (0 done, 1 failed, 3 still running, 4 unknown task) so a "
                       "shell can compose it, rather than holding a connection open and guessing from a screen that "
                       "stopped changing. Cheap enough to run many at once.",
                       "cli::await_task::run"));
  out.push_back(market("tasks", "Show the blackboard folded into tasks: `tasks [--all]`", "", "cli::work::tasks"));
  out.push_back(market("fleet", "Who is working on what: `fleet [--json]`",
                       "`--json` is `GET /fleet` verbatim — nodes (`host`/`agent`/`task`) and edges "
                       "(`runs_on`/`announced`/`bid`/`works_on`/`home`/`peer`) for a graph renderer. `works_on` says "
                       "whether a live lease still backs the award, which is how an agent that died mid-task shows "
                       "up.",
                       "cli::work::fleet"));
  // The cutoff and --dry-run are read by cli::prune::run; the help warns that a prune on one host
  // alone can be undone by gossip from a peer.
  out.push_back(market("prune", "Compact the blackboard: `prune [--older-than <days>] [--dry-run]`",
                       "Drops entries for FINISHED tasks that have been quiet for the cutoff. Never touches open, "
                       "bidding or awarded work — that is live state. Removal cannot be gossiped, so a peer still "
                       "holding an entry will send it back; prune each host.",
                       "cli::prune::run"));
  // gossip takes no words of its own, but it still goes through the pass-through list so
  // cli::gossip::run sees any that are given.
  out.push_back(market("gossip", "Exchange blackboard entries with configured remotes: `gossip`",
                       "Anti-entropy, not replication: the log is a grow-only set, so a round is a union in both "
                       "directions and repeats are free. Safe on a timer.",
                       "cli::gossip::run"));
  // --lcov and --cooldown are parsed by cli::backlog::run, which the help says skips tasks already
  // open or recently finished.
  out.push_back(market("backlog", "Announce work derived from a coverage report: `backlog [--lcov <path>]`",
                       "Idempotent, so it can run on a timer: tasks already open (or finished within `--cooldown`) "
                       "are not announced again.",
                       "cli::backlog::run"));
  return out;
}

}  // namespace quorvane::cli::tree
