// Help screens and usage lines. Layout is ours; the texts are the
// declarations' own, never rewritten (only wrapped when writing to a
// terminal of known width).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cli/grammar.h"

namespace quorvane::cli::grammar {

// Wrap width for help screens: the terminal's width when standard output is
// a terminal, else 0 (no wrapping), so piped output is the same everywhere.
std::size_t default_wrap_width();

// The commands from the root down to the one shown; the display name is
// their names joined by spaces ("quorvane-headless resize").
using CommandChain = std::vector<const CommandDef*>;
std::string chain_display_name(const CommandChain& chain);

// "Usage: <name> [OPTIONS] ..." without a trailing newline.
std::string render_usage(const CommandDef& cmd, const std::string& display_name);

// The whole help screen, ending in a newline. `long_help` selects the
// --help level (long abouts and long helps) over the -h level.
std::string render_help(const CommandChain& chain, bool long_help, std::size_t width);

// "<name> <version>\n" of the root command.
std::string render_version(const CommandDef& root);

}  // namespace quorvane::cli::grammar
