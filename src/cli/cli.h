// `Cli`: the record of the top-level command line, and the builders of the
// whole command tree.
#pragma once

#include <optional>

#include "cli/command.h"
#include "cli/grammar.h"
#include "cli/grammar_error.h"
#include "cli/grammar_matches.h"

namespace quorvane::cli {

struct Cli {
  bool read_only = false;
  bool check_crypto = false;
  bool claude_only = false;  // carried, not acted on by this executable
  bool relay = false;
  std::optional<Command> command;  // absent: run the daemon

  // The complete top-level command "quorvane-headless", ready for matching.
  // No side effects; builds the same tree every time.
  static grammar::CommandDef build_command();
  // Adds the four global flags, the 61 subcommands, the version and texts.
  static grammar::CommandDef declare_arguments(grammar::CommandDef top);
  // Reads the record out of the top-level matches (consumes the subcommand's).
  static grammar::ParseResult<Cli> from_arg_matches(grammar::Matches& m);
};

}  // namespace quorvane::cli
