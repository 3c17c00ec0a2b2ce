// `BrainCli`: the words of `brain`, read by the watchdog command.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "cli/grammar.h"
#include "cli/grammar_error.h"
#include "cli/grammar_matches.h"

namespace quorvane::cli {

struct BrainCli {
  bool once = false;
  std::uint64_t interval = 5;  // seconds, at least 1

  static constexpr const char* kDisplayName = "quorvane brain";
  // Adds the about, the declared long about and the two arguments.
  static grammar::CommandDef declare_arguments(grammar::CommandDef cmd);
  static grammar::ParseResult<BrainCli> from_arg_matches(grammar::Matches& m);
  // The whole parse step of the brain body: the parser named
  // "quorvane brain" with the run-time long help in place of the declared
  // one. Returns the record, or the exit code after printing.
  static std::variant<BrainCli, int> parse_words(const std::vector<std::string>& words);
};

}  // namespace quorvane::cli
