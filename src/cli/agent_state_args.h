// The words of `set-status`, `set-context`, `set-meta` and `brief`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/grammar.h"
#include "cli/grammar_error.h"
#include "cli/grammar_matches.h"

namespace quorvane::cli {

// Parsed words of set-status; the three statics declare the grammar, read matches into this
// struct, and run both over a word list.
struct SetStatusCli {
  std::string state;
  std::optional<std::string> label;
  std::optional<std::string> session;
  std::optional<std::string> kind;
  // Plain bools that default to false; plan and no_plan are kept apart only by the conflict
  // declared in the grammar.
  bool daemon = false;
  bool plan = false;
  bool no_plan = false;

  // Used as the command name when parse_words builds its CommandDef.
  static constexpr const char* kDisplayName = "quorvane set-status";
  static grammar::CommandDef declare_arguments(grammar::CommandDef cmd);
  static grammar::ParseResult<SetStatusCli> from_arg_matches(grammar::Matches& m);
  static std::variant<SetStatusCli, int> parse_words(const std::vector<std::string>& words);
};

// Parsed words of set-context; an empty tab means the caller's own tab.
struct SetContextCli {
  std::vector<std::string> text;  // joined with spaces by the body
  std::optional<std::string> tab;
  bool clear = false;

  static constexpr const char* kDisplayName = "quorvane set-context";
  static grammar::CommandDef declare_arguments(grammar::CommandDef cmd);
  static grammar::ParseResult<SetContextCli> from_arg_matches(grammar::Matches& m);
  static std::variant<SetContextCli, int> parse_words(const std::vector<std::string>& words);
};

// Parsed words of set-meta; parts[0] is the key when the list is not empty.
struct SetMetaCli {
  std::vector<std::string> parts;  // the key, then the value words
  std::optional<std::string> tab;
  bool clear = false;

  static constexpr const char* kDisplayName = "quorvane set-meta";
  static grammar::CommandDef declare_arguments(grammar::CommandDef cmd);
  static grammar::ParseResult<SetMetaCli> from_arg_matches(grammar::Matches& m);
  static std::variant<SetMetaCli, int> parse_words(const std::vector<std::string>& words);
};

// Parsed words of brief; an empty cwd means no --cwd was given.
struct BriefCli {
  std::optional<std::filesystem::path> cwd;
  bool json = false;
  bool list = false;

  static constexpr const char* kDisplayName = "quorvane brief";
  static grammar::CommandDef declare_arguments(grammar::CommandDef cmd);
  static grammar::ParseResult<BriefCli> from_arg_matches(grammar::Matches& m);
  static std::variant<BriefCli, int> parse_words(const std::vector<std::string>& words);
};

}  // namespace quorvane::cli
