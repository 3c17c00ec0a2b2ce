// Value codecs: how each value kind is read from JSON text, read from a value
// tree and written, with the system's error texts.
//
// A codec is a struct with three static members:
//
//   static bool read(JsonReader& r, T& out);        // value at the cursor
//   static bool read_tree(const JsonValue& v, T& out, std::string& error);
//   template <class W> static void write(W& w, const T& v);  // JsonWriter or
//                                                            // JsonTreeBuilder
//
// read() reports failures through the reader (which keeps the position);
// read_tree() puts the message into `error`. Both return false on failure and
// leave `out` unspecified. `JsonCodec<T>` is the default codec of type T:
// strings, booleans, integers, floats, std::optional, std::vector,
// std::map<std::string, T>, JsonValue, enums with `JsonEnumWords`, and records
// (json_record.h). Fields that need another form name a codec explicitly,
// e.g. `JsonUsizeCodec` for an index whose expected word is "usize".
//
// A custom codec usually reuses the others. For example a list whose elements
// are first read as any JSON value and then mapped, dropping the rest:
//
//   struct HotkeysCodec {
//     using Raw = JsonCodec<std::vector<JsonValue>>;
//     static bool read(JsonReader& r, std::vector<std::uint8_t>& out) {
//       std::vector<JsonValue> raw;
//       if (!Raw::read(r, raw)) return false;
//       out = map_hotkeys(raw);
//       return true;
//     }
//     static bool read_tree(const JsonValue& v, std::vector<std::uint8_t>& out,
//                           std::string& error) {
//       std::vector<JsonValue> raw;
//       if (!Raw::read_tree(v, raw, error)) return false;
//       out = map_hotkeys(raw);
//       return true;
//     }
//     template <class W>
//     static void write(W& w, const std::vector<std::uint8_t>& v) {
//       JsonCodec<std::vector<std::uint8_t>>::write(w, v);
//     }
//   };
//   ... defaulted_field<HotkeysCodec>("hotkeys", &Preferences::hotkeys).omit_when_empty()
//
// Errors inside read(): r.fail_here(msg) names the position after what was
// consumed, r.fail_peek(msg) includes the byte under the cursor; any JSON
// value of the wrong kind: `return r.invalid_type("<expected word>");`.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "model/json_error.h"
#include "model/json_reader.h"
#include "model/json_value.h"
#include "model/json_writer.h"

namespace quorvane::model {

template <class T, class Enable = void>
struct JsonCodec;

// ---- value trees

// Reads any JSON value into a tree (repeated keys: the last one wins).
template <class J>
bool read_json_tree_value(JsonReader& r, J& out) {
  int c = r.peek_ws();
  switch (c) {
    case JsonReader::kEof: return r.fail_peek(kEofValue);
    case 'n':
      r.bump();
      if (!r.parse_ident("ull")) return false;
      out = nullptr;
      return true;
    case 't':
      r.bump();
      if (!r.parse_ident("rue")) return false;
      out = true;
      return true;
    case 'f':
      r.bump();
      if (!r.parse_ident("alse")) return false;
      out = false;
      return true;
    case '"': {
      r.bump();
      std::string s;
      if (!r.parse_string(s)) return false;
      out = std::move(s);
      return true;
    }
    case '[': {
      if (!r.enter()) return false;
      r.bump();
      out = J::array();
      bool first = true;
      for (;;) {
        int k = r.array_step(first);
        if (k < 0) return false;
        if (k == 0) break;
        out.push_back(J());
        if (!read_json_tree_value(r, out.back())) return false;
      }
      r.bump();
      r.leave();
      return true;
    }
    case '{': {
      if (!r.enter()) return false;
      r.bump();
      out = J::object();
      bool first = true;
      for (;;) {
        int k = r.object_step(first);
        if (k < 0) return false;
        if (k == 0) break;
        std::string key;
        if (!r.parse_string(key) || !r.parse_colon()) return false;
        J& slot = out[key];
        slot = J();
        if (!read_json_tree_value(r, slot)) return false;
      }
      r.bump();
      r.leave();
      return true;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        JsonNumber n;
        if (!r.parse_number(n)) return false;
        switch (n.kind) {
          case JsonNumber::Kind::kU64: out = n.u; break;
          case JsonNumber::Kind::kI64: out = n.i; break;
          case JsonNumber::Kind::kF64: out = n.f; break;
        }
        return true;
      }
      return r.fail_peek(kExpectedValue);
  }
}

// How a tree value is named in "invalid type" messages.
std::string describe_json_value(const JsonValue& v);

// ---- strings and booleans

template <>
struct JsonCodec<std::string> {
  static bool read(JsonReader& r, std::string& out) {
    int c = r.peek_ws();
    if (c == JsonReader::kEof) return r.fail_peek(kEofValue);
    if (c != '"') return r.invalid_type(kExpectString);
    r.bump();
    return r.parse_string(out);
  }
  static bool read_tree(const JsonValue& v, std::string& out, std::string& error) {
    if (!v.is_string()) {
      error = invalid_type_message(describe_json_value(v), kExpectString);
      return false;
    }
    out = v.get_ref<const std::string&>();
    return true;
  }
  template <class W>
  static void write(W& w, const std::string& v) {
    w.string(v);
  }
};

template <>
struct JsonCodec<bool> {
  static bool read(JsonReader& r, bool& out) {
    int c = r.peek_ws();
    if (c == 't') {
      r.bump();
      out = true;
      return r.parse_ident("rue");
    }
    if (c == 'f') {
      r.bump();
      out = false;
      return r.parse_ident("alse");
    }
    if (c == JsonReader::kEof) return r.fail_peek(kEofValue);
    return r.invalid_type(kExpectBool);
  }
  static bool read_tree(const JsonValue& v, bool& out, std::string& error) {
    if (!v.is_boolean()) {
      error = invalid_type_message(describe_json_value(v), kExpectBool);
      return false;
    }
    out = v.get<bool>();
    return true;
  }
  template <class W>
  static void write(W& w, bool v) {
    w.boolean(v);
  }
};

// ---- numbers

// Converts a number to integer type I; on failure returns the message.
template <class I>
std::optional<std::string> json_number_to_integer(const JsonNumber& n, I& out,
                                                  std::string_view word) {
  switch (n.kind) {
    case JsonNumber::Kind::kU64:
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        return invalid_value_message(found_u64(n.u), word);
      out = static_cast<I>(n.u);
      return std::nullopt;
    case JsonNumber::Kind::kI64:
      if constexpr (std::is_unsigned_v<I>) {
        return invalid_value_message(found_i64(n.i), word);
      } else {
        if (n.i < static_cast<std::int64_t>(std::numeric_limits<I>::min()))
          return invalid_value_message(found_i64(n.i), word);
        out = static_cast<I>(n.i);
        return std::nullopt;
      }
    case JsonNumber::Kind::kF64: break;
  }
  return invalid_type_message(found_f64(n.f), word);
}

// Integer codec of type I whose expected word is Word::value.
template <class I, class Word>
struct JsonIntegerCodec {
  static bool read(JsonReader& r, I& out) {
    int c = r.peek_ws();
    if (c == JsonReader::kEof) return r.fail_peek(kEofValue);
    if (c != '-' && (c < '0' || c > '9')) return r.invalid_type(Word::value);
    JsonNumber n;
    if (!r.parse_number(n)) return false;
    if (auto err = json_number_to_integer(n, out, Word::value)) return r.fail_here(*err);
    return true;
  }
  static bool read_tree(const JsonValue& v, I& out, std::string& error) {
    JsonNumber n;
    if (v.is_number_unsigned()) {
      n.u = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
      std::int64_t i = v.get<std::int64_t>();
      if (i >= 0) {
        n.u = static_cast<std::uint64_t>(i);
      } else {
        n.kind = JsonNumber::Kind::kI64;
        n.i = i;
      }
    } else if (v.is_number_float()) {
      n.kind = JsonNumber::Kind::kF64;
      n.f = v.get<double>();
    } else {
      error = invalid_type_message(describe_json_value(v), Word::value);
      return false;
    }
    if (auto err = json_number_to_integer(n, out, Word::value)) {
      error = std::move(*err);
      return false;
    }
    return true;
  }
  template <class W>
  static void write(W& w, I v) {
    if constexpr (std::is_unsigned_v<I>) {
      w.u64(v);
    } else {
      w.i64(v);
    }
  }
};

struct JsonWordU8 { static constexpr std::string_view value = "u8"; };
struct JsonWordU16 { static constexpr std::string_view value = "u16"; };
struct JsonWordU32 { static constexpr std::string_view value = "u32"; };
struct JsonWordU64 { static constexpr std::string_view value = "u64"; };
struct JsonWordUsize { static constexpr std::string_view value = "usize"; };
struct JsonWordI8 { static constexpr std::string_view value = "i8"; };
struct JsonWordI16 { static constexpr std::string_view value = "i16"; };
struct JsonWordI32 { static constexpr std::string_view value = "i32"; };
struct JsonWordI64 { static constexpr std::string_view value = "i64"; };

template <> struct JsonCodec<std::uint8_t> : JsonIntegerCodec<std::uint8_t, JsonWordU8> {};
template <> struct JsonCodec<std::uint16_t> : JsonIntegerCodec<std::uint16_t, JsonWordU16> {};
template <> struct JsonCodec<std::uint32_t> : JsonIntegerCodec<std::uint32_t, JsonWordU32> {};
template <> struct JsonCodec<std::uint64_t> : JsonIntegerCodec<std::uint64_t, JsonWordU64> {};
template <> struct JsonCodec<std::int8_t> : JsonIntegerCodec<std::int8_t, JsonWordI8> {};
template <> struct JsonCodec<std::int16_t> : JsonIntegerCodec<std::int16_t, JsonWordI16> {};
template <> struct JsonCodec<std::int32_t> : JsonIntegerCodec<std::int32_t, JsonWordI32> {};
template <> struct JsonCodec<std::int64_t> : JsonIntegerCodec<std::int64_t, JsonWordI64> {};
// A machine-size index (std::size_t is the same type as std::uint64_t here).
static_assert(std::is_same_v<std::size_t, std::uint64_t>, "usize fields are held in std::uint64_t");
using JsonUsizeCodec = JsonIntegerCodec<std::uint64_t, JsonWordUsize>;

// Floating-point codec: any JSON number; 32-bit fields keep the nearest
// float (beyond its range: infinite). Non-finite values are written as null.
template <class F, class Word>
struct JsonFloatCodec {
  static F from_number(const JsonNumber& n) {
    switch (n.kind) {
      case JsonNumber::Kind::kU64: return static_cast<F>(n.u);
      case JsonNumber::Kind::kI64: return static_cast<F>(n.i);
      case JsonNumber::Kind::kF64: break;
    }
    return static_cast<F>(n.f);
  }
  static bool read(JsonReader& r, F& out) {
    int c = r.peek_ws();
    if (c == JsonReader::kEof) return r.fail_peek(kEofValue);
    if (c != '-' && (c < '0' || c > '9')) return r.invalid_type(Word::value);
    JsonNumber n;
    if (!r.parse_number(n)) return false;
    out = from_number(n);
    return true;
  }
  static bool read_tree(const JsonValue& v, F& out, std::string& error) {
    if (!v.is_number()) {
      error = invalid_type_message(describe_json_value(v), Word::value);
      return false;
    }
    if (v.is_number_unsigned()) {
      out = static_cast<F>(v.get<std::uint64_t>());
    } else if (v.is_number_integer()) {
      out = static_cast<F>(v.get<std::int64_t>());
    } else {
      out = static_cast<F>(v.get<double>());
    }
    return true;
  }
  template <class W>
  static void write(W& w, F v) {
    if constexpr (std::is_same_v<F, float>) {
      w.f32(v);
    } else {
      w.f64(v);
    }
  }
};

struct JsonWordF32 { static constexpr std::string_view value = "f32"; };
struct JsonWordF64 { static constexpr std::string_view value = "f64"; };
template <> struct JsonCodec<float> : JsonFloatCodec<float, JsonWordF32> {};
template <> struct JsonCodec<double> : JsonFloatCodec<double, JsonWordF64> {};

// ---- any JSON value

template <>
struct JsonCodec<JsonValue> {
  static bool read(JsonReader& r, JsonValue& out) { return read_json_tree_value(r, out); }
  static bool read_tree(const JsonValue& v, JsonValue& out, std::string&) {
    out = v;
    return true;
  }
  template <class W>
  static void write(W& w, const JsonValue& v) {
    w.value(v);
  }
};

// ---- optional: null (or, inside records, a missing key) holds no value

template <class T, class C = JsonCodec<T>>
struct JsonOptionalCodec {
  static bool read(JsonReader& r, std::optional<T>& out) {
    if (r.peek_ws() == 'n') {
      r.bump();
      out.reset();
      return r.parse_ident("ull");
    }
    out.emplace();
    return C::read(r, *out);
  }
  static bool read_tree(const JsonValue& v, std::optional<T>& out, std::string& error) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    out.emplace();
    return C::read_tree(v, *out, error);
  }
  template <class W>
  static void write(W& w, const std::optional<T>& v) {
    if (v) {
      C::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <class T>
struct JsonCodec<std::optional<T>> : JsonOptionalCodec<T> {};

// ---- lists

template <class T, class C = JsonCodec<T>>
struct JsonListCodec {
  static bool read(JsonReader& r, std::vector<T>& out) {
    int c = r.peek_ws();
    if (c == JsonReader::kEof) return r.fail_peek(kEofValue);
    if (c != '[') return r.invalid_type(kExpectSequence);
    if (!r.enter()) return false;
    r.bump();
    out.clear();
    bool first = true;
    for (;;) {
      int k = r.array_step(first);
      if (k < 0) return false;
      if (k == 0) break;
      out.emplace_back();
      if (!C::read(r, out.back())) return false;
    }
    r.bump();
    r.leave();
    return true;
  }
  static bool read_tree(const JsonValue& v, std::vector<T>& out, std::string& error) {
    if (!v.is_array()) {
      error = invalid_type_message(describe_json_value(v), kExpectSequence);
      return false;
    }
    out.clear();
    out.reserve(v.size());
    for (const auto& e : v) {
      out.emplace_back();
      if (!C::read_tree(e, out.back(), error)) return false;
    }
    return true;
  }
  template <class W>
  static void write(W& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) C::write(w, e);
    w.end_array();
  }
};

template <class T>
struct JsonCodec<std::vector<T>> : JsonListCodec<T> {};

// ---- maps from text (a key given twice keeps the later value; written in
// byte order of the keys)

template <class T, class C = JsonCodec<T>>
struct JsonMapCodec {
  using Map = std::map<std::string, T>;
  static bool read(JsonReader& r, Map& out) {
    int c = r.peek_ws();
    if (c == JsonReader::kEof) return r.fail_peek(kEofValue);
    if (c != '{') return r.invalid_type(kExpectMap);
    if (!r.enter()) return false;
    r.bump();
    out.clear();
    bool first = true;
    std::string key;
    for (;;) {
      int k = r.object_step(first);
      if (k < 0) return false;
      if (k == 0) break;
      if (!r.parse_string(key) || !r.parse_colon()) return false;
      T value{};
      if (!C::read(r, value)) return false;
      out.insert_or_assign(key, std::move(value));
    }
    r.bump();
    r.leave();
    return true;
  }
  static bool read_tree(const JsonValue& v, Map& out, std::string& error) {
    if (!v.is_object()) {
      error = invalid_type_message(describe_json_value(v), kExpectMap);
      return false;
    }
    out.clear();
    for (auto it = v.begin(); it != v.end(); ++it) {
      T value{};
      if (!C::read_tree(it.value(), value, error)) return false;
      out.insert_or_assign(it.key(), std::move(value));
    }
    return true;
  }
  template <class W>
  static void write(W& w, const Map& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      C::write(w, e);
    }
    w.end_object();
  }
};

template <class T>
struct JsonCodec<std::map<std::string, T>> : JsonMapCodec<T> {};

// ---- enum words
//
// Declare the words of an enum by specialising JsonEnumWords:
//
//   template <> struct JsonEnumWords<NetPreset> {
//     static constexpr std::array<JsonEnumWord<NetPreset>, 2> words{{
//         {NetPreset::kClaudeCode, "claude-code"}, {NetPreset::kCloudflare, "cloudflare"}}};
//   };
//
// A word is read from a string, or from an object with exactly one member
// whose key is the word and whose value is null; it is written as a string.

template <class E>
struct JsonEnumWord {
  E value;
  std::string_view word;
};

template <class E>
struct JsonEnumWords;

template <class E>
concept JsonEnum = std::is_enum_v<E> && requires { JsonEnumWords<E>::words; };

template <JsonEnum E>
struct JsonCodec<E> {
  static constexpr auto& kWords = JsonEnumWords<E>::words;
  static constexpr std::size_t kCount = std::size(kWords);
  static constexpr std::array<std::string_view, kCount> names() {
    std::array<std::string_view, kCount> a{};
    for (std::size_t i = 0; i < kCount; ++i) a[i] = kWords[i].word;
    return a;
  }
  static constexpr std::array<std::string_view, kCount> kNames = names();

  static bool lookup(std::string_view w, E& out) {
    for (const auto& e : kWords) {
      if (e.word == w) {
        out = e.value;
        return true;
      }
    }
    return false;
  }
  static std::string unknown(std::string_view w) {
    return unknown_variant_message(w, kNames.data(), kCount);
  }
  // The variant name at the cursor (a string).
  static bool read_word(JsonReader& r, E& out) {
    int c = r.peek_ws();
    if (c == JsonReader::kEof) return r.fail_peek(kEofValue);
    if (c != '"') return r.invalid_type(kExpectVariant);
    r.bump();
    std::string_view w;
    if (!r.parse_string_view(w)) return false;
    if (!lookup(w, out)) return r.fail_here(unknown(w));
    return true;
  }
  static bool read(JsonReader& r, E& out) {
    int c = r.peek_ws();
    if (c == '"') return read_word(r, out);
    if (c == JsonReader::kEof) return r.fail_peek(kEofValue);
    if (c != '{') return r.fail_peek(kExpectedValue);
    if (!r.enter()) return false;
    r.bump();
    if (!read_word(r, out) || !r.parse_colon()) return false;
    c = r.peek_ws();
    if (c == JsonReader::kEof) return r.fail_peek(kEofValue);
    if (c != 'n') return r.invalid_type(kExpectUnit);
    r.bump();
    if (!r.parse_ident("ull")) return false;
    r.leave();
    c = r.peek_ws();
    if (c == '}') {
      r.bump();
      return true;
    }
    if (c == JsonReader::kEof) return r.fail_here(kEofObject);
    return r.fail_here(kExpectedValue);
  }
  static bool read_tree(const JsonValue& v, E& out, std::string& error) {
    if (v.is_string()) {
      const auto& w = v.get_ref<const std::string&>();
      if (lookup(w, out)) return true;
      error = unknown(w);
      return false;
    }
    if (v.is_object()) {
      if (v.size() != 1) {
        error = invalid_value_message(kFoundMap, kExpectSingleKeyMap);
        return false;
      }
      auto it = v.begin();
      if (!lookup(it.key(), out)) {
        error = unknown(it.key());
        return false;
      }
      if (!it.value().is_null()) {
        error = invalid_type_message(describe_json_value(it.value()), kExpectUnit);
        return false;
      }
      return true;
    }
    error = invalid_type_message(describe_json_value(v), kExpectStringOrMap);
    return false;
  }
  template <class W>
  static void write(W& w, E v) {
    for (const auto& e : kWords) {
      if (e.value == v) {
        w.string(e.word);
        return;
      }
    }
    w.null();
  }
};

}  // namespace quorvane::model
