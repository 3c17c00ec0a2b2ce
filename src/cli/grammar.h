// Table-driven command-line grammar: commands declare their arguments as
// data, one matcher turns words into `Matches`, one renderer writes help.
// Every command line (the main tree and the second-level parsers that some
// command bodies build) goes through this engine, so the value rules, the
// help levels and the exit statuses are the same everywhere.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvane::cli::grammar {

// How one word converts into a value.
enum class ValueKind {
  Text,     // any valid UTF-8 word, the empty word included
  Path,     // any non-empty word, bytes kept as given
  U16,      // decimal, optional sign, read as i64, then 0..65535
  U32,      // decimal, optional sign, read as i64, then 0..4294967295
  U64,      // decimal, optional '+', 0..2^64-1
  U64Min1,  // as U64, and 0 refused
  USize,    // machine word; 64 bits on every target we build
  F32,      // decimal float or inf/infinity/nan, rounded to float
  F64,      // decimal float or inf/infinity/nan
  Words,    // exactly one of ArgDef::words, letter case included
};

enum class ArgKind {
  Positional,      // one word by position
  Option,          // --long <V> / --long=V / -s V / -sV, at most once
  Repeatable,      // like Option, each occurrence appends
  Flag,            // no value; present = true
  Trailing,        // pass-through list: every remaining word, unchanged
  PositionalList,  // several words by position (see ArgDef::trailing_values)
};

struct ArgDef {
  std::string id;
  ArgKind kind = ArgKind::Flag;
  char short_name = 0;
  std::string long_name;
  std::vector<std::string> hidden_aliases;   // long names accepted, never shown
  std::vector<std::string> visible_aliases;  // long names accepted and shown
  std::string value_name;                    // empty: the id in upper case
  ValueKind value_kind = ValueKind::Text;
  std::vector<std::string> words;            // for ValueKind::Words
  bool required = false;
  std::vector<std::string> required_unless;  // ids; any of them present lifts `required`
  std::vector<std::string> conflicts;        // ids; binds both ways
  std::optional<std::string> default_value;  // parsed like a given word when absent
  std::string help;
  std::string long_help;                     // empty: `help` in long help too
  bool hidden = false;
  bool global = false;                       // accepted in every subcommand too
  // PositionalList only: once its first value is taken, every later word is
  // a further value (options are recognised only before the first value).
  bool trailing_values = false;

  // Builders: each creates an argument of one kind with its id.
  static ArgDef positional(std::string id);
  static ArgDef option(std::string id, std::string long_name);
  static ArgDef repeatable(std::string id, std::string long_name);
  static ArgDef flag(std::string id, std::string long_name);
  static ArgDef trailing(std::string id);
  static ArgDef positional_list(std::string id);

  ArgDef& short_(char c);
  ArgDef& alias(std::string long_name);
  ArgDef& visible_alias(std::string long_name);
  ArgDef& value(std::string name);
  ArgDef& kind_of(ValueKind k);
  ArgDef& one_of(std::vector<std::string> accepted);
  ArgDef& require();
  ArgDef& require_unless(std::string id);
  ArgDef& conflict(std::string id);
  ArgDef& default_(std::string text);
  ArgDef& help_(std::string text);
  ArgDef& long_help_(std::string text);
  ArgDef& hide();
  ArgDef& make_global();
  ArgDef& values_trail();

  bool takes_value() const;
  bool is_positional() const;
  // The value name as usage and help show it, without brackets.
  std::string shown_value_name() const;
};

struct CommandDef {
  std::string name;
  std::string about;
  std::string long_about;  // empty: the about in long help too
  std::string after_help;
  std::string version;     // non-empty: -V/--version answered here
  std::vector<ArgDef> args;
  std::vector<CommandDef> subcommands;
  std::vector<std::string> hidden_aliases;  // names accepted in place of `name`
  bool subcommand_required = false;
  // With no word at all, show the help (on stderr, exit 2) instead of an error.
  bool help_when_empty = false;

  explicit CommandDef(std::string n = {}) : name(std::move(n)) {}

  CommandDef& arg(ArgDef a);
  CommandDef& subcommand(CommandDef c);
  CommandDef& about_(std::string text);
  CommandDef& long_about_(std::string text);
  CommandDef& after_help_(std::string text);
  CommandDef& version_(std::string text);
  CommandDef& alias(std::string name);
  CommandDef& require_subcommand();
  CommandDef& help_if_empty();

  const ArgDef* find_arg(const std::string& id) const;
  ArgDef* find_arg_mut(const std::string& id);
  const CommandDef* find_subcommand(const std::string& word) const;
};

}  // namespace quorvane::cli::grammar
