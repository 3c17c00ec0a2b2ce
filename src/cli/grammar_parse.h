// Matching a word list against a CommandDef.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cli/grammar.h"
#include "cli/grammar_error.h"
#include "cli/grammar_help.h"
#include "cli/grammar_matches.h"

namespace quorvane::cli::grammar {

// `words[0]` stands in the program-name slot and is not matched; usage
// lines and messages name the command by `root.name`. Help and version
// requests come back as errors of the display kinds, with the text to print.
ParseResult<Matches> parse(const CommandDef& root, const std::vector<std::string>& words,
                           std::size_t wrap_width = default_wrap_width());

// How messages name an argument: "--cols <COLS>", "--clear", "<TAB>", "[ARGS]...".
std::string arg_display(const ArgDef& a);

}  // namespace quorvane::cli::grammar
