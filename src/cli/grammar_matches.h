// The result of matching words against a CommandDef: per argument id its
// converted values, and the matched subcommand with its own matches.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/grammar.h"

namespace quorvane::cli::grammar {

// One converted value. Text, path and word-list values are strings (a path
// keeps its bytes as given); integers are u64; floats keep their width.
using Value = std::variant<bool, std::string, std::uint64_t, float, double>;

struct MatchedArg {
  ValueKind kind = ValueKind::Text;
  bool is_flag = false;
  bool from_default = false;  // filled by a parser default or a flag's false
  std::vector<Value> values;
};

class Matches {
 public:
  // Values of an argument; nullptr when the id holds nothing.
  const MatchedArg* find(const std::string& id) const;
  bool contains(const std::string& id) const { return find(id) != nullptr; }
  // Present on the command line (not a default, not an absent flag).
  bool given(const std::string& id) const;

  // Removers: take the value(s) out. Absent gives nullopt / empty list.
  // Reading an id with another type than its declaration is a programming
  // error: it aborts with the "Mismatch between definition and access" text.
  std::optional<bool> take_flag(const std::string& id);
  std::optional<std::string> take_text(const std::string& id);
  std::optional<std::string> take_path(const std::string& id);
  std::optional<std::uint64_t> take_u64(const std::string& id);
  std::optional<float> take_f32(const std::string& id);
  std::optional<double> take_f64(const std::string& id);
  std::optional<std::vector<std::string>> take_texts(const std::string& id);

  // The matched subcommand, if any.
  const std::string* subcommand_name() const;
  Matches* subcommand_matches();
  const Matches* subcommand_matches() const;

  // Used by the matcher.
  MatchedArg& slot(const std::string& id, ValueKind kind, bool is_flag);
  void set_subcommand(std::string name, std::unique_ptr<Matches> m);
  void erase(const std::string& id) { args_.erase(id); }

 private:
  std::optional<MatchedArg> take(const std::string& id, const char* wanted,
                                 bool (*accepts)(const MatchedArg&));
  std::map<std::string, MatchedArg> args_;
  std::optional<std::string> sub_name_;
  std::unique_ptr<Matches> sub_;
};

}  // namespace quorvane::cli::grammar
