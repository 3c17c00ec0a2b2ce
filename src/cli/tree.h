// The main command tree, declared family by family. Each function returns
// its family's subcommands complete with arguments and texts;
// Command::declare_subcommands puts them in the tree's order.
#pragma once

#include <string>
#include <vector>

#include "cli/grammar.h"

namespace quorvane::cli::tree {

// Each family lives in the tree_<family>.cpp named after it.
// tree_tabs.cpp: add, close, rename, lock, unlock, resize, input, output,
// stats, share-link, schedule, tabs.
std::vector<grammar::CommandDef> tab_commands();
// tree_isolation.cpp: limit, net-off, net-on, net-allow, net-stats, net-dns,
// net-default, ssh-agent.
std::vector<grammar::CommandDef> isolation_commands();
// tree_settings.cpp: claude-only, relay, doctor, env, bg-color, settings,
// set-font, logs, token, rotate-tokens, reset-master-token, flags, log.
std::vector<grammar::CommandDef> settings_commands();
// tree_agent.cpp: set-status, set-context, set-meta, brief, claude-hook,
// dispatch, claude, brain.
std::vector<grammar::CommandDef> agent_commands();
// tree_market.cpp: announce, bid, award, take, done, wait, tasks, fleet,
// prune, gossip, backlog.
std::vector<grammar::CommandDef> market_commands();
// tree_remote.cpp: remote.
std::vector<grammar::CommandDef> remote_commands();
// tree_style_bench.cpp: style, bench, bench-lag.
std::vector<grammar::CommandDef> style_bench_commands();
// tree_peers.cpp: peers, note, notes, handoff, peek.
std::vector<grammar::CommandDef> peer_commands();

// Shared shapes.
grammar::ArgDef tab_positional(const std::string& help);
// The single trailing `args` list of a pass-through command.
grammar::ArgDef pass_through_args(const std::string& help);
// "<about>.\n\n<more>": a long about that extends the about.
std::string extend(const std::string& about, const std::string& more);
// The help of an `args` list that a named routine reads.
std::string passed_to(const std::string& routine);

}  // namespace quorvane::cli::tree
