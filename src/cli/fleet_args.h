// `TakeArgs`, `WaitArgs`, `PruneArgs`: the words of `take`, `wait`, `prune`.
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

// `ttl` is in seconds, and its 900 matches the parser default. `kDisplayName` is both the root
// name of the built tree and the program name shown in usage.
struct TakeArgs {
  std::uint64_t ttl = 900;  // seconds
  bool dry_run = false;

  static constexpr const char* kDisplayName = "quorvane take";
  static grammar::CommandDef declare_arguments(grammar::CommandDef cmd);
  static grammar::ParseResult<TakeArgs> from_arg_matches(grammar::Matches& m);
  static std::variant<TakeArgs, int> parse_words(const std::vector<std::string>& words);
};

// An empty `timeout_s` means no limit, and 0 means a single check. `ids` holds at least one entry
// after a successful parse, because the positional is required.
struct WaitArgs {
  std::vector<std::string> ids;
  std::optional<std::uint64_t> timeout_s;
  bool any = false;
  bool quiet = false;

  static constexpr const char* kDisplayName = "quorvane wait";
  static grammar::CommandDef declare_arguments(grammar::CommandDef cmd);
  static grammar::ParseResult<WaitArgs> from_arg_matches(grammar::Matches& m);
  static std::variant<WaitArgs, int> parse_words(const std::vector<std::string>& words);
};

// `older_than_days` defaults to 14 as the parser does. `all_done` makes the age cutoff irrelevant
// for finished tasks.
struct PruneArgs {
  std::uint64_t older_than_days = 14;
  bool notes = false;
  bool all_done = false;
  bool dry_run = false;

  static constexpr const char* kDisplayName = "quorvane prune";
  static grammar::CommandDef declare_arguments(grammar::CommandDef cmd);
  static grammar::ParseResult<PruneArgs> from_arg_matches(grammar::Matches& m);
  static std::variant<PruneArgs, int> parse_words(const std::vector<std::string>& words);
};

}  // namespace quorvane::cli
