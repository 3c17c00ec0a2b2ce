/*
 * Stores match results per argument id and hands them out through typed removers. The matcher
 * fills entries through slot and set_subcommand; callers then take values out with the take
 * functions. Each take checks the entry's declared kind against the requested type and aborts on a
 * mismatch, then erases the entry, so a second take of the same id returns nullopt. A parent owns
 * its subcommand's matches through a unique_ptr.
 */
#include "cli/grammar_matches.h"

#include <cstdio>
#include <cstdlib>

namespace quorvane::cli::grammar {

namespace {

// Names match the type spelling used in the mismatch message. Flags report bool whatever their
// value kind.
const char* type_name(const MatchedArg& m) {
  if (m.is_flag) return "bool";
  switch (m.kind) {
    case ValueKind::Text:
    case ValueKind::Words: return "String";
    case ValueKind::Path: return "PathBuf";
    case ValueKind::U16: return "u16";
    case ValueKind::U32: return "u32";
    case ValueKind::U64:
    case ValueKind::U64Min1: return "u64";
    case ValueKind::USize: return "usize";
    case ValueKind::F32: return "f32";
    case ValueKind::F64: return "f64";
  }
  return "?";
}

// Prints the mismatch text to stderr and aborts; reached only when code reads an id through the
// wrong take function.
[[noreturn]] void mismatch(const std::string& id, const char* wanted, const MatchedArg& m) {
  std::fprintf(stderr,
               "Mismatch between definition and access of `%s`. Could not downcast to %s, need to "
               "downcast to %s\n",
               id.c_str(), wanted, type_name(m));
  std::abort();
}

bool is_flag(const MatchedArg& m) { return m.is_flag; }
bool is_text(const MatchedArg& m) {
  return !m.is_flag && (m.kind == ValueKind::Text || m.kind == ValueKind::Words);
}
bool is_path(const MatchedArg& m) { return !m.is_flag && m.kind == ValueKind::Path; }
// Every unsigned kind is accepted, since all integers are stored as u64.
bool is_uint(const MatchedArg& m) {
  return !m.is_flag && (m.kind == ValueKind::U16 || m.kind == ValueKind::U32 || m.kind == ValueKind::U64 ||
                        m.kind == ValueKind::U64Min1 || m.kind == ValueKind::USize);
}
bool is_f32(const MatchedArg& m) { return !m.is_flag && m.kind == ValueKind::F32; }
bool is_f64(const MatchedArg& m) { return !m.is_flag && m.kind == ValueKind::F64; }

}  // namespace

const MatchedArg* Matches::find(const std::string& id) const {
  auto it = args_.find(id);
  return it == args_.end() ? nullptr : &it->second;
}

// Defaults and an absent flag's false are stored with from_default set. For these, contains is
// true while given is false.
bool Matches::given(const std::string& id) const {
  const MatchedArg* m = find(id);
  return m != nullptr && !m->from_default;
}

// The type check runs before erasing, so a mismatch aborts with the entry still present. An entry
// with no values is erased and reported as absent.
std::optional<MatchedArg> Matches::take(const std::string& id, const char* wanted,
                                        bool (*accepts)(const MatchedArg&)) {
  auto it = args_.find(id);
  if (it == args_.end()) return std::nullopt;
  if (!accepts(it->second)) mismatch(id, wanted, it->second);
  MatchedArg m = std::move(it->second);
  args_.erase(it);
  if (m.values.empty()) return std::nullopt;
  return m;
}

std::optional<bool> Matches::take_flag(const std::string& id) {
  auto m = take(id, "bool", is_flag);
  if (!m) return std::nullopt;
  // Single-value takes return only the first value; later values of a repeated argument are
  // dropped along with the entry.
  return std::get<bool>(m->values.front());
}

std::optional<std::string> Matches::take_text(const std::string& id) {
  auto m = take(id, "String", is_text);
  if (!m) return std::nullopt;
  return std::get<std::string>(std::move(m->values.front()));
}

std::optional<std::string> Matches::take_path(const std::string& id) {
  auto m = take(id, "PathBuf", is_path);
  if (!m) return std::nullopt;
  return std::get<std::string>(std::move(m->values.front()));
}

std::optional<std::uint64_t> Matches::take_u64(const std::string& id) {
  auto m = take(id, "an unsigned integer", is_uint);
  if (!m) return std::nullopt;
  return std::get<std::uint64_t>(m->values.front());
}

std::optional<float> Matches::take_f32(const std::string& id) {
  auto m = take(id, "f32", is_f32);
  if (!m) return std::nullopt;
  return std::get<float>(m->values.front());
}

std::optional<double> Matches::take_f64(const std::string& id) {
  auto m = take(id, "f64", is_f64);
  if (!m) return std::nullopt;
  return std::get<double>(m->values.front());
}

// Unlike take, an entry with no values yields an empty list rather than nullopt. Only Text and
// Words entries pass, so a Path list aborts.
std::optional<std::vector<std::string>> Matches::take_texts(const std::string& id) {
  auto it = args_.find(id);
  if (it == args_.end()) return std::nullopt;
  if (!is_text(it->second)) mismatch(id, "String", it->second);
  std::vector<std::string> out;
  for (auto& v : it->second.values) out.push_back(std::get<std::string>(std::move(v)));
  args_.erase(it);
  return out;
}

const std::string* Matches::subcommand_name() const { return sub_name_ ? &*sub_name_ : nullptr; }
Matches* Matches::subcommand_matches() { return sub_.get(); }
const Matches* Matches::subcommand_matches() const { return sub_.get(); }

// Kind and flag are fixed when the entry is first created. Later calls return the existing entry
// unchanged, so repeated values append to one list.
MatchedArg& Matches::slot(const std::string& id, ValueKind kind, bool flag) {
  auto [it, inserted] = args_.try_emplace(id);
  if (inserted) {
    it->second.kind = kind;
    it->second.is_flag = flag;
  }
  return it->second;
}

// Replaces any earlier subcommand and its matches.
void Matches::set_subcommand(std::string name, std::unique_ptr<Matches> m) {
  sub_name_ = std::move(name);
  sub_ = std::move(m);
}

}  // namespace quorvane::cli::grammar
