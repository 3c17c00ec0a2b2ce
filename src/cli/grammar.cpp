/*
 * Implements the declaration side of the grammar. Static builders create an ArgDef of one kind
 * through a shared helper, and chained setters, each returning *this, fill in names, value rules,
 * requirements and help before the definition is moved into a CommandDef. CommandDef's own setters
 * collect arguments and nested subcommands the same way, so a whole command tree can be built as
 * one expression. The lookup methods scan linearly and return the first match, so when two entries
 * share an id or name, the one declared earlier wins.
 */
#include "cli/grammar.h"

#include <cctype>

namespace quorvane::cli::grammar {

namespace {
// Shared by every builder. All other fields keep their declared defaults, so a fresh argument is
// optional, visible, not global and of ValueKind::Text.
ArgDef make(std::string id, ArgKind kind, std::string long_name) {
  ArgDef a;
  a.id = std::move(id);
  a.kind = kind;
  a.long_name = std::move(long_name);
  return a;
}
}  // namespace

// Positional and list kinds get an empty long name, since they are matched by position rather than
// by spelling.
ArgDef ArgDef::positional(std::string id) { return make(std::move(id), ArgKind::Positional, {}); }
ArgDef ArgDef::option(std::string id, std::string long_name) {
  return make(std::move(id), ArgKind::Option, std::move(long_name));
}
ArgDef ArgDef::repeatable(std::string id, std::string long_name) {
  return make(std::move(id), ArgKind::Repeatable, std::move(long_name));
}
ArgDef ArgDef::flag(std::string id, std::string long_name) {
  return make(std::move(id), ArgKind::Flag, std::move(long_name));
}
ArgDef ArgDef::trailing(std::string id) { return make(std::move(id), ArgKind::Trailing, {}); }
ArgDef ArgDef::positional_list(std::string id) {
  return make(std::move(id), ArgKind::PositionalList, {});
}

// Stores one short letter, and a second call replaces the first. 0 means no short form, which is
// how help and lookup test it.
ArgDef& ArgDef::short_(char c) { short_name = c; return *this; }
// Aliases append, so an argument may carry several. The matcher accepts each of them, while help
// shows only the visible ones.
ArgDef& ArgDef::alias(std::string n) { hidden_aliases.push_back(std::move(n)); return *this; }
ArgDef& ArgDef::visible_alias(std::string n) { visible_aliases.push_back(std::move(n)); return *this; }
ArgDef& ArgDef::value(std::string n) { value_name = std::move(n); return *this; }
ArgDef& ArgDef::kind_of(ValueKind k) { value_kind = k; return *this; }
// Also switches the value kind to Words, so callers need not call kind_of as well; a later kind_of
// call would override it.
ArgDef& ArgDef::one_of(std::vector<std::string> accepted) {
  value_kind = ValueKind::Words;
  words = std::move(accepted);
  return *this;
}
ArgDef& ArgDef::require() { required = true; return *this; }
// Sets required as well: the argument is required unless any listed id is given. Repeated calls
// append further ids.
ArgDef& ArgDef::require_unless(std::string other) {
  required = true;
  required_unless.push_back(std::move(other));
  return *this;
}
ArgDef& ArgDef::conflict(std::string other) { conflicts.push_back(std::move(other)); return *this; }
ArgDef& ArgDef::default_(std::string text) { default_value = std::move(text); return *this; }
ArgDef& ArgDef::help_(std::string text) { help = std::move(text); return *this; }
ArgDef& ArgDef::long_help_(std::string text) { long_help = std::move(text); return *this; }
ArgDef& ArgDef::hide() { hidden = true; return *this; }
ArgDef& ArgDef::make_global() { global = true; return *this; }
ArgDef& ArgDef::values_trail() { trailing_values = true; return *this; }

// Every kind except Flag takes a value, positionals included.
bool ArgDef::takes_value() const { return kind != ArgKind::Flag; }

bool ArgDef::is_positional() const {
  return kind == ArgKind::Positional || kind == ArgKind::Trailing || kind == ArgKind::PositionalList;
}

// Falls back to the id upper-cased byte by byte, with non-letters kept: id "out-dir" shows as
// "OUT-DIR".
std::string ArgDef::shown_value_name() const {
  if (!value_name.empty()) return value_name;
  std::string up = id;
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return up;
}

CommandDef& CommandDef::arg(ArgDef a) { args.push_back(std::move(a)); return *this; }
CommandDef& CommandDef::subcommand(CommandDef c) { subcommands.push_back(std::move(c)); return *this; }
CommandDef& CommandDef::about_(std::string text) { about = std::move(text); return *this; }
CommandDef& CommandDef::long_about_(std::string text) { long_about = std::move(text); return *this; }
CommandDef& CommandDef::after_help_(std::string text) { after_help = std::move(text); return *this; }
CommandDef& CommandDef::version_(std::string text) { version = std::move(text); return *this; }
CommandDef& CommandDef::alias(std::string n) { hidden_aliases.push_back(std::move(n)); return *this; }
CommandDef& CommandDef::require_subcommand() { subcommand_required = true; return *this; }
CommandDef& CommandDef::help_if_empty() { help_when_empty = true; return *this; }

// Both finders return a pointer into args, which a later arg() call that grows the vector can
// invalidate.
const ArgDef* CommandDef::find_arg(const std::string& id) const {
  for (const auto& a : args)
    if (a.id == id) return &a;
  return nullptr;
}

ArgDef* CommandDef::find_arg_mut(const std::string& id) {
  for (auto& a : args)
    if (a.id == id) return &a;
  return nullptr;
}

// Matches by name or by any hidden alias. The built-in help subcommand is not in this list; the
// matcher handles it separately.
const CommandDef* CommandDef::find_subcommand(const std::string& word) const {
  for (const auto& c : subcommands) {
    if (c.name == word) return &c;
    for (const auto& al : c.hidden_aliases)
      if (al == word) return &c;
  }
  return nullptr;
}

}  // namespace quorvane::cli::grammar
