// The main command tree, declared family by family. Each function returns
// its family's subcommands complete with arguments and texts;
// Command::declare_subcommands puts them in the tree's order.
#pragma once

#include <string>
#include <vector>

#include "cli/grammar.h"

namespace quorvane::cli::tree {

std::vector<grammar::CommandDef> tab_commands();        // add .. tabs (12)
std::vector<grammar::CommandDef> isolation_commands();  // limit, net-*, ssh-agent (8)
std::vector<grammar::CommandDef> settings_commands();   // claude-only .. log (13)
std::vector<grammar::CommandDef> agent_commands();      // set-status .. brain (8)
std::vector<grammar::CommandDef> market_commands();     // announce .. backlog (11)
std::vector<grammar::CommandDef> remote_commands();     // remote (1)
std::vector<grammar::CommandDef> style_bench_commands();  // style, bench, bench-lag (3)
std::vector<grammar::CommandDef> peer_commands();       // peers .. peek (5)

// Shared shapes.
grammar::ArgDef tab_positional(const std::string& help);
// The single trailing `args` list of a pass-through command.
grammar::ArgDef pass_through_args(const std::string& help);
// "<about>.\n\n<more>": a long about that extends the about.
std::string extend(const std::string& about, const std::string& more);
// The help of an `args` list that a named routine reads.
std::string passed_to(const std::string& routine);

}  // namespace quorvane::cli::tree
