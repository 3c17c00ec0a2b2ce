// `LogsArgs` and `StyleArgs`: the words of `logs` and `style`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/grammar.h"
#include "cli/grammar_error.h"
#include "cli/grammar_matches.h"

namespace quorvane::cli {

// The record of `quorvane logs`: lines is empty when -n was not given, and json is false unless
// --json was.
struct LogsArgs {
  std::optional<std::uint64_t> lines;
  bool json = false;

  static constexpr const char* kDisplayName = "quorvane logs";
  static grammar::CommandDef declare_arguments(grammar::CommandDef cmd);
  static grammar::ParseResult<LogsArgs> from_arg_matches(grammar::Matches& m);
  static std::variant<LogsArgs, int> parse_words(const std::vector<std::string>& words);
};

// The record of `quorvane style`: each option holds the word as typed, or is empty when not given,
// and clear and list are the two flags. kDisplayName is the command name that is matched and the
// name shown in usage and messages.
struct StyleArgs {
  std::optional<std::string> folder;  // kept literally, not resolved
  std::optional<std::string> tab;
  std::optional<std::string> color;
  std::optional<std::string> badge;
  bool clear = false;
  bool list = false;

  static constexpr const char* kDisplayName = "quorvane style";
  static grammar::CommandDef declare_arguments(grammar::CommandDef cmd);
  static grammar::ParseResult<StyleArgs> from_arg_matches(grammar::Matches& m);
  static std::variant<StyleArgs, int> parse_words(const std::vector<std::string>& words);
};

}  // namespace quorvane::cli
