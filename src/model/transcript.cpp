/*
 * Reads transcript records, where the content member is the hard part. A value is first taken
 * whole into a Taken tree that keeps object members in order with repeats. It is then matched
 * against the text form and, failing that, the block-list form. A block is either an object with
 * named keys or a seven-element array, and a repeated known key fails it. The same matching runs
 * on an already parsed JsonValue through taken_from_tree, and a writer renders content back for
 * debugging output.
 */
#include "model/transcript.h"

#include <cstdint>
#include <utility>

namespace quorvane::model {
namespace {

// A JSON value taken in whole, keeping what the value tree would lose: the
// members of an object in document order, repeated names included, so that a
// block naming a field twice still fails.
struct TakenMember;
// Only the member for its kind is used: b for bools, n for numbers, s for strings, items for
// arrays, members for objects. A default Taken is null.
struct Taken {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool b = false;
  JsonNumber n;
  std::string s;
  std::vector<Taken> items;
  std::vector<TakenMember> members;  // (name, value), as a pair would hold them
};

// Not a std::pair: a pair may not hold the still incomplete Taken.
struct TakenMember {
  TakenMember() = default;
  TakenMember(std::string name, Taken value) : first(std::move(name)), second(std::move(value)) {}
  std::string first;
  Taken second;
};

// Dispatches on the first non-space character. The literals bump past their first letter and let
// parse_ident check the rest. A number goes to parse_number with its first character still unread.
// Any other character fails as no value.
bool take_value(JsonReader& r, Taken& out) {
  int c = r.peek_ws();
  switch (c) {
    case JsonReader::kEof: return r.fail_peek(kEofValue);
    case 'n': r.bump(); out.kind = Taken::Kind::kNull; return r.parse_ident("ull");
    case 't': r.bump(); out.kind = Taken::Kind::kBool; out.b = true; return r.parse_ident("rue");
    case 'f': r.bump(); out.kind = Taken::Kind::kBool; out.b = false; return r.parse_ident("alse");
    case '"': r.bump(); out.kind = Taken::Kind::kString; return r.parse_string(out.s);
    case '[': {
      // enter and leave bracket each nested container; a refused enter ends the read.
      if (!r.enter()) return false;
      r.bump();
      out.kind = Taken::Kind::kArray;
      bool first = true;
      for (;;) {
        // A negative step is failure and zero ends the list; the bump after the loop then steps
        // past the closing bracket.
        int k = r.array_step(first);
        if (k < 0) return false;
        if (k == 0) break;
        out.items.emplace_back();
        if (!take_value(r, out.items.back())) return false;
      }
      r.bump();
      r.leave();
      return true;
    }
    case '{': {
      if (!r.enter()) return false;
      r.bump();
      out.kind = Taken::Kind::kObject;
      bool first = true;
      for (;;) {
        int k = r.object_step(first);
        if (k < 0) return false;
        if (k == 0) break;
        out.members.emplace_back();
        auto& m = out.members.back();
        // Members are appended in document order without checking names, so a repeated name
        // survives for block_from_taken to reject.
        if (!r.parse_string(m.first) || !r.parse_colon() || !take_value(r, m.second)) return false;
      }
      r.bump();
      r.leave();
      return true;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        out.kind = Taken::Kind::kNumber;
        return r.parse_number(out.n);
      }
      return r.fail_peek(kExpectedValue);
  }
}

// A tree object holds each name once (tree_from_taken keeps the last), so the repeat check cannot
// fire on this path. A value of no listed kind stays null.
Taken taken_from_tree(const JsonValue& v) {
  Taken t;
  if (v.is_object()) {
    t.kind = Taken::Kind::kObject;
    for (auto it = v.begin(); it != v.end(); ++it) t.members.emplace_back(it.key(), taken_from_tree(it.value()));
  } else if (v.is_array()) {
    t.kind = Taken::Kind::kArray;
    for (const auto& e : v) t.items.push_back(taken_from_tree(e));
  } else if (v.is_string()) {
    t.kind = Taken::Kind::kString;
    t.s = v.get_ref<const std::string&>();
  } else if (v.is_boolean()) {
    t.kind = Taken::Kind::kBool;
    t.b = v.get<bool>();
  } else if (v.is_number_unsigned()) {
    t.kind = Taken::Kind::kNumber;
    t.n.u = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    t.kind = Taken::Kind::kNumber;
    t.n.kind = JsonNumber::Kind::kI64;
    t.n.i = v.get<std::int64_t>();
  } else if (v.is_number_float()) {
    t.kind = Taken::Kind::kNumber;
    t.n.kind = JsonNumber::Kind::kF64;
    t.n.f = v.get<double>();
  }
  return t;
}

// Builds the tree kept as a tool_use input. Numbers keep their u64, i64 or f64 kind, and a number
// of any other kind becomes null.
JsonValue tree_from_taken(const Taken& t) {
  switch (t.kind) {
    case Taken::Kind::kNull: return nullptr;
    case Taken::Kind::kBool: return t.b;
    case Taken::Kind::kString: return t.s;
    case Taken::Kind::kNumber:
      switch (t.n.kind) {
        case JsonNumber::Kind::kU64: return t.n.u;
        case JsonNumber::Kind::kI64: return t.n.i;
        case JsonNumber::Kind::kF64: return t.n.f;
      }
      return nullptr;
    case Taken::Kind::kArray: {
      JsonValue a = JsonValue::array();
      for (const Taken& e : t.items) a.push_back(tree_from_taken(e));
      return a;
    }
    case Taken::Kind::kObject: {
      JsonValue o = JsonValue::object();
      for (const auto& [k, e] : t.members) o[k] = tree_from_taken(e);  // last one wins
      return o;
    }
  }
  return nullptr;
}

bool content_from_taken(const Taken& t, RawContent& out);

// Each block field from a taken value; false when the value does not suit.
bool opt_text(const Taken& t, std::optional<std::string>& out) {
  // Null clears the field and counts as a match; any kind other than a string fails.
  if (t.kind == Taken::Kind::kNull) {
    out.reset();
    return true;
  }
  if (t.kind != Taken::Kind::kString) return false;
  out = t.s;
  return true;
}

// field is an id from block_field_id or an array position, both in declaration order; an id past
// six fails.
bool block_field(std::size_t field, const Taken& t, RawBlock& b) {
  switch (field) {
    case 0:
      if (t.kind != Taken::Kind::kString) return false;
      b.type = t.s;
      return true;
    case 1: return opt_text(t, b.text);
    case 2: return opt_text(t, b.thinking);
    case 3: return opt_text(t, b.name);
    case 4:
      if (t.kind == Taken::Kind::kNull) {
        b.input.reset();
      } else {
        // Any non-null value is kept as a tree, unchecked, so a tool input of any shape passes.
        b.input = tree_from_taken(t);
      }
      return true;
    case 5:
      if (t.kind == Taken::Kind::kNull) {
        b.content.reset();
        return true;
      }
      // The content is emplaced first so content_from_taken fills it in place; a failure there
      // fails the whole block.
      b.content.emplace();
      return content_from_taken(t, *b.content);
    case 6:
      if (t.kind == Taken::Kind::kNull) {
        b.is_error.reset();
        return true;
      }
      if (t.kind != Taken::Kind::kBool) return false;
      b.is_error = t.b;
      return true;
  }
  return false;
}

constexpr std::size_t kBlockFields = 7;

// Returns kBlockFields for a key that names no block field, and block_from_taken passes such keys
// over.
std::size_t block_field_id(std::string_view key) {
  // Declaration order: type, text, thinking, name, input, content, is_error.
  static constexpr std::string_view kOrder[kBlockFields] = {"type", "text", "thinking", "name",
                                                             "input", "content", "is_error"};
  for (std::size_t i = 0; i < kBlockFields; ++i) {
    if (kOrder[i] == key) return i;
  }
  return kBlockFields;
}

bool block_from_taken(const Taken& t, RawBlock& out) {
  // Array form: exactly seven elements, one per field in declaration order; a shorter or longer
  // array is no block.
  if (t.kind == Taken::Kind::kArray) {
    if (t.items.size() != kBlockFields) return false;
    for (std::size_t i = 0; i < kBlockFields; ++i) {
      if (!block_field(i, t.items[i], out)) return false;
    }
    return true;
  }
  if (t.kind != Taken::Kind::kObject) return false;
  // seen holds one bit per field id, with bit 0 for type. Example:
  // {"type":"text","text":"a","text":"b"} sets bit 1 on the first text and fails on the second.
  unsigned seen = 0;
  for (const auto& [key, value] : t.members) {
    const std::size_t id = block_field_id(key);
    if (id == kBlockFields) continue;
    if (seen & (1u << id)) return false;  // a named key given twice
    seen |= 1u << id;
    if (!block_field(id, value, out)) return false;
  }
  return (seen & 1u) != 0;  // `type` is required
}

// A string is the text form. An array is the block form, and every element must be a block. Any
// other kind matches neither form.
bool content_from_taken(const Taken& t, RawContent& out) {
  if (t.kind == Taken::Kind::kString) {
    out.value = t.s;
    return true;
  }
  if (t.kind != Taken::Kind::kArray) return false;
  // Blocks are built in a local vector and moved into out only after all succeed, so a failed read
  // leaves out as it was. An empty array gives an empty block list.
  std::vector<RawBlock> blocks(t.items.size());
  for (std::size_t i = 0; i < t.items.size(); ++i) {
    if (!block_from_taken(t.items[i], blocks[i])) return false;
  }
  out.value = std::move(blocks);
  return true;
}

// Takes the whole value in once, then tries the text form and the block form.
struct RawContentCodec {
  // The value is consumed in full before either form is tried, so the reader stands after it
  // either way. A mismatch reports only kRawContentNoVariant.
  static bool read(JsonReader& r, RawContent& out) {
    Taken t;
    if (!take_value(r, t)) return false;
    if (!content_from_taken(t, out)) return r.fail_here(kRawContentNoVariant);
    return true;
  }
  // Runs the same matching on a parsed tree and puts the error text in error instead of failing a
  // reader.
  static bool read_tree(const JsonValue& v, RawContent& out, std::string& error) {
    if (content_from_taken(taken_from_tree(v), out)) return true;
    error.assign(kRawContentNoVariant);
    return false;
  }
  // Transcript records are only read; this form exists for debugging output.
  template <class W>
  static void write(W& w, const RawContent& c) {
    // Blocks are written as objects: type always, every other member only when set, with nested
    // content going through this same writer.
    if (c.is_text()) {
      w.string(c.text());
      return;
    }
    w.begin_array();
    for (const RawBlock& b : c.blocks()) {
      w.begin_object();
      w.key("type");
      w.string(b.type);
      write_opt(w, "text", b.text);
      write_opt(w, "thinking", b.thinking);
      write_opt(w, "name", b.name);
      if (b.input) {
        w.key("input");
        w.value(*b.input);
      }
      if (b.content) {
        w.key("content");
        write(w, *b.content);
      }
      if (b.is_error) {
        w.key("is_error");
        w.boolean(*b.is_error);
      }
      w.end_object();
    }
    w.end_array();
  }
  template <class W>
  static void write_opt(W& w, std::string_view key, const std::optional<std::string>& v) {
    if (!v) return;
    w.key(key);
    w.string(*v);
  }
};

}  // namespace

// Compares the variants, so the text and block forms never compare equal, even when both are
// empty.
bool operator==(const RawContent& a, const RawContent& b) { return a.value == b.value; }

// content goes through RawContentCodec, which tries both untagged forms, rather than the default
// codec.
const JsonRecordSpec<RawMessage>& RawMessage::json_spec() {
  static const JsonRecordSpec<RawMessage> spec(
      "RawMessage", required_field<RawContentCodec>("content", &RawMessage::content));
  return spec;
}

// Only type is required; a line without a message or timestamp reads with those members absent.
const JsonRecordSpec<RawLine>& RawLine::json_spec() {
  static const JsonRecordSpec<RawLine> spec(
      "RawLine",
      required_field("type", &RawLine::type),
      optional_field("message", &RawLine::message),
      optional_field("timestamp", &RawLine::timestamp));
  return spec;
}

lib::Result<RawLine> read_transcript_line(std::string_view line) { return read_json<RawLine>(line); }

}  // namespace quorvane::model
