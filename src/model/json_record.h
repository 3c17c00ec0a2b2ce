// Declarative records: a per-record table of fields drives reading (object
// and array forms, from text or from a value tree) and writing (compact or
// pretty text, value trees).
//
// Declaring a record:
//
//   struct TabInfo {
//     std::string id;
//     std::string name;
//     std::optional<std::string> agent_state;
//     std::optional<std::uint32_t> output_crc;
//     static const JsonRecordSpec<TabInfo>& json_spec();
//   };
//
//   const JsonRecordSpec<TabInfo>& TabInfo::json_spec() {
//     static const JsonRecordSpec<TabInfo> spec(
//         "TabInfo",                                        // "struct TabInfo"
//         required_field("id", &TabInfo::id),
//         required_field("name", &TabInfo::name),
//         optional_field("agent_state", &TabInfo::agent_state).left_off(),
//         optional_field("output_crc", &TabInfo::output_crc).left_off());
//     return spec;
//   }
//
// and then:
//
//   auto tab = read_json<TabInfo>(text);        // lib::Result<TabInfo>
//   auto tabs = read_json<std::vector<TabInfo>>(text);
//   std::string s = write_json(tab.value(), JsonStyle::kPretty);
//   JsonValue tree = to_json_tree(tab.value());
//
// Presence classes (what a missing key or a short array does):
//   required_field(key, &R::m)            missing: "missing field `key`";
//                                         null fails unless the kind takes it
//   optional_field(key, &R::m)            missing: the member keeps its
//                                         default-constructed value (nullopt)
//   defaulted_field(key, &R::m, value)    missing: the member takes `value`
//                                         (or .default_with(fn) computes it)
// Modifiers (chain them):
//   .left_off()           the array form may end before this field (optional
//                         fields; defaulted fields always may)
//   .omit_when_empty()    writer leaves it out when nullopt / empty
//   .omit_when_default()  writer leaves it out when equal to the default
//   .omit_when(pred)      writer leaves it out when pred(value) is true
//   .never_written()      read and kept, but never written
//   .default_with(fn)     a defaulted field's value comes from fn() (e.g. a
//                         fresh UUID); omit_when_default() then makes no sense
// Without an omit modifier a field is always written; an optional without a
// value is then written as null.
// A field that needs another codec names it: required_field<JsonUsizeCodec>(
// "active", &SavedState::active); custom codecs follow json_codec.h.
//
// Reading: the record must be default-constructed before it is read into
// (the read functions below do that). Keys that no field names are read
// through and dropped; a key given twice fails. At the end of an object the
// missing fields are settled in declaration order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/result.h"
#include "model/json_codec.h"

namespace quorvane::model {

enum class JsonPresence { kRequired, kOptional, kDefaulted };

// One field of record R, type-erased.
template <class R>
class JsonField {
 public:
  virtual ~JsonField() = default;

  std::string_view key() const { return key_; }
  JsonPresence presence() const { return presence_; }
  bool may_be_left_off() const { return left_off_ || presence_ == JsonPresence::kDefaulted; }

  virtual bool read(JsonReader& r, R& rec) const = 0;
  virtual bool read_tree(const JsonValue& v, R& rec, std::string& error) const = 0;
  // The field is absent: optional keeps the default-constructed value,
  // defaulted takes its default.
  virtual void settle(R& rec) const = 0;
  virtual bool omitted(const R& rec) const = 0;
  virtual void write(JsonWriter& w, const R& rec) const = 0;
  virtual void write(JsonTreeBuilder<JsonValue>& w, const R& rec) const = 0;
  virtual void write(JsonTreeBuilder<OrderedJsonValue>& w, const R& rec) const = 0;

 protected:
  std::string key_;
  JsonPresence presence_ = JsonPresence::kRequired;
  bool left_off_ = false;
};

namespace json_detail {
template <class M>
bool is_empty_value(const M& v) {
  if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    static_assert(sizeof(M) == 0, "omit_when_empty needs an optional or a container");
    return false;
  }
}
}  // namespace json_detail

// A field of record R held in member M, read and written by codec C.
template <class R, class M, class C = JsonCodec<M>>
class JsonFieldDecl final : public JsonField<R> {
 public:
  JsonFieldDecl(std::string_view key, M R::*member, JsonPresence presence)
      : member_(member) {
    this->key_.assign(key);
    this->presence_ = presence;
  }

  JsonFieldDecl left_off() && {
    this->left_off_ = true;
    return std::move(*this);
  }
  JsonFieldDecl omit_when_empty() && {
    omit_ = [](const M& v) { return json_detail::is_empty_value(v); };
    return std::move(*this);
  }
  JsonFieldDecl omit_when_default() && {
    omit_ = [d = default_value()](const M& v) { return v == d; };
    return std::move(*this);
  }
  JsonFieldDecl omit_when(std::function<bool(const M&)> pred) && {
    omit_ = std::move(pred);
    return std::move(*this);
  }
  JsonFieldDecl never_written() && {
    omit_ = [](const M&) { return true; };
    return std::move(*this);
  }
  JsonFieldDecl default_to(M value) && {
    default_ = std::move(value);
    return std::move(*this);
  }
  JsonFieldDecl default_with(std::function<M()> make) && {
    make_default_ = std::move(make);
    return std::move(*this);
  }

  bool read(JsonReader& r, R& rec) const override { return C::read(r, rec.*member_); }
  bool read_tree(const JsonValue& v, R& rec, std::string& error) const override {
    return C::read_tree(v, rec.*member_, error);
  }
  void settle(R& rec) const override {
    if (this->presence_ != JsonPresence::kDefaulted) return;
    if (make_default_) {
      rec.*member_ = make_default_();
    } else if (default_) {
      rec.*member_ = *default_;
    } else {
      rec.*member_ = M{};
    }
  }
  bool omitted(const R& rec) const override { return omit_ && omit_(rec.*member_); }
  void write(JsonWriter& w, const R& rec) const override { C::write(w, rec.*member_); }
  void write(JsonTreeBuilder<JsonValue>& w, const R& rec) const override {
    C::write(w, rec.*member_);
  }
  void write(JsonTreeBuilder<OrderedJsonValue>& w, const R& rec) const override {
    C::write(w, rec.*member_);
  }

 private:
  M default_value() const { return default_ ? *default_ : M{}; }

  M R::*member_;
  std::optional<M> default_;
  std::function<M()> make_default_;
  std::function<bool(const M&)> omit_;
};

template <class C, class M>
using JsonCodecFor = std::conditional_t<std::is_void_v<C>, JsonCodec<M>, C>;

template <class C = void, class R, class M>
JsonFieldDecl<R, M, JsonCodecFor<C, M>> required_field(std::string_view key, M R::*member) {
  return {key, member, JsonPresence::kRequired};
}

template <class C = void, class R, class M>
JsonFieldDecl<R, M, JsonCodecFor<C, M>> optional_field(std::string_view key, M R::*member) {
  return {key, member, JsonPresence::kOptional};
}

template <class C = void, class R, class M>
JsonFieldDecl<R, M, JsonCodecFor<C, M>> defaulted_field(std::string_view key, M R::*member) {
  return {key, member, JsonPresence::kDefaulted};
}

template <class C = void, class R, class M, class D>
JsonFieldDecl<R, M, JsonCodecFor<C, M>> defaulted_field(std::string_view key, M R::*member,
                                                        D&& default_value) {
  return JsonFieldDecl<R, M, JsonCodecFor<C, M>>(key, member, JsonPresence::kDefaulted)
      .default_to(M(std::forward<D>(default_value)));
}

// The field table of record R.
template <class R>
class JsonRecordSpec {
 public:
  static constexpr std::size_t kMaxFields = 64;

  template <class... F>
  explicit JsonRecordSpec(std::string_view name, F&&... fields) : name_(name) {
    static_assert(sizeof...(F) <= kMaxFields, "a record holds at most 64 fields");
    (fields_.push_back(std::make_unique<std::decay_t<F>>(std::forward<F>(fields))), ...);
    expecting_ = "struct " + name_;
    bool all_left_off = true;
    for (const auto& f : fields_) all_left_off = all_left_off && f->may_be_left_off();
    if (!all_left_off) {
      length_text_ = expecting_ + " with ";
      append_u64(length_text_, fields_.size());
      length_text_ += fields_.size() == 1 ? " element" : " elements";
    }
  }

  const std::string& name() const { return name_; }
  // "struct <Name>", the expected word of the record.
  const std::string& expecting() const { return expecting_; }
  // "struct <Name> with <n> elements", or empty when every field may be
  // left off in the array form.
  const std::string& length_text() const { return length_text_; }
  std::size_t size() const { return fields_.size(); }
  const JsonField<R>& field(std::size_t i) const { return *fields_[i]; }

  int find(std::string_view key) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i]->key() == key) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  std::string name_;
  std::string expecting_;
  std::string length_text_;
  std::vector<std::unique_ptr<JsonField<R>>> fields_;
};

template <class R>
concept JsonRecord = requires {
  { R::json_spec() } -> std::same_as<const JsonRecordSpec<R>&>;
};

// Record codec: object form or array form.
template <JsonRecord R>
struct JsonCodec<R> {
  static bool read(JsonReader& r, R& out) {
    const JsonRecordSpec<R>& spec = R::json_spec();
    int c = r.peek_ws();
    if (c == '{') return read_object(r, out, spec);
    if (c == '[') return read_array(r, out, spec);
    if (c == JsonReader::kEof) return r.fail_peek(kEofValue);
    return r.invalid_type(spec.expecting());
  }

  static bool read_object(JsonReader& r, R& out, const JsonRecordSpec<R>& spec) {
    if (!r.enter()) return false;
    r.bump();
    std::uint64_t seen = 0;
    bool first = true;
    for (;;) {
      int k = r.object_step(first);
      if (k < 0) return false;
      if (k == 0) break;
      std::string_view key;
      if (!r.parse_string_view(key)) return false;
      int idx = spec.find(key);
      if (idx < 0) {
        if (!r.parse_colon() || !r.skip_value()) return false;
        continue;
      }
      std::uint64_t bit = std::uint64_t{1} << idx;
      if (seen & bit) {
        r.peek_ws();
        return r.fail_here(duplicate_field_message(spec.field(idx).key()));
      }
      seen |= bit;
      if (!r.parse_colon() || !spec.field(idx).read(r, out)) return false;
    }
    r.bump();
    r.leave();
    for (std::size_t i = 0; i < spec.size(); ++i) {
      if (seen & (std::uint64_t{1} << i)) continue;
      const JsonField<R>& f = spec.field(i);
      if (f.presence() == JsonPresence::kRequired) return r.fail_here(missing_field_message(f.key()));
      f.settle(out);
    }
    return true;
  }

  static bool read_array(JsonReader& r, R& out, const JsonRecordSpec<R>& spec) {
    if (!r.enter()) return false;
    r.bump();
    bool first = true;
    bool ended = false;
    for (std::size_t i = 0; i < spec.size(); ++i) {
      const JsonField<R>& f = spec.field(i);
      if (!ended) {
        int k = r.array_step(first);
        if (k < 0) return false;
        ended = k == 0;
      }
      if (ended) {
        if (!f.may_be_left_off()) {
          r.bump();  // the closing bracket
          return r.fail_here(invalid_length_message(i, spec.length_text()));
        }
        f.settle(out);
        continue;
      }
      if (!f.read(r, out)) return false;
    }
    r.leave();
    return r.end_array();
  }

  static bool read_tree(const JsonValue& v, R& out, std::string& error) {
    const JsonRecordSpec<R>& spec = R::json_spec();
    if (v.is_object()) {
      std::uint64_t seen = 0;
      for (auto it = v.begin(); it != v.end(); ++it) {
        int idx = spec.find(it.key());
        if (idx < 0) continue;
        seen |= std::uint64_t{1} << idx;
        if (!spec.field(idx).read_tree(it.value(), out, error)) return false;
      }
      for (std::size_t i = 0; i < spec.size(); ++i) {
        if (seen & (std::uint64_t{1} << i)) continue;
        const JsonField<R>& f = spec.field(i);
        if (f.presence() == JsonPresence::kRequired) {
          error = missing_field_message(f.key());
          return false;
        }
        f.settle(out);
      }
      return true;
    }
    if (v.is_array()) {
      for (std::size_t i = 0; i < spec.size(); ++i) {
        const JsonField<R>& f = spec.field(i);
        if (i < v.size()) {
          if (!f.read_tree(v[i], out, error)) return false;
        } else if (f.may_be_left_off()) {
          f.settle(out);
        } else {
          error = invalid_length_message(i, spec.length_text());
          return false;
        }
      }
      if (v.size() > spec.size()) {
        error = invalid_length_message(v.size(), kExpectFewerElements);
        return false;
      }
      return true;
    }
    error = invalid_type_message(describe_json_value(v), spec.expecting());
    return false;
  }

  template <class W>
  static void write(W& w, const R& v) {
    const JsonRecordSpec<R>& spec = R::json_spec();
    w.begin_object();
    for (std::size_t i = 0; i < spec.size(); ++i) {
      const JsonField<R>& f = spec.field(i);
      if (f.omitted(v)) continue;
      w.key(f.key());
      f.write(w, v);
    }
    w.end_object();
  }
};

// ---- documents: any type with a codec

// Reads a whole document (the value, then only white space) into `out`,
// which must be default-constructed. Returns the error, if any.
template <class T, class C = JsonCodec<T>>
std::optional<JsonError> decode_json(JsonReader& r, T& out) {
  if (C::read(r, out) && r.finish()) return std::nullopt;
  return r.error();
}

template <class T, class C = JsonCodec<T>>
std::optional<JsonError> decode_json(std::string_view text, T& out) {
  JsonReader r(text);
  return decode_json<T, C>(r, out);
}

template <class T, class C = JsonCodec<T>>
lib::Result<T> read_json(std::string_view text) {
  T out{};
  if (auto err = decode_json<T, C>(text, out)) return err->to_error();
  return out;
}

// Reads a document from a byte stream as it arrives; same results as
// reading the whole text.
template <class T, class C = JsonCodec<T>>
lib::Result<T> read_json_stream(JsonByteSource& source) {
  JsonReader r(source);
  T out{};
  if (auto err = decode_json<T, C>(r, out)) return err->to_error();
  return out;
}

// Reads from a value tree; errors carry no position.
template <class T, class C = JsonCodec<T>>
lib::Result<T> read_json_tree(const JsonValue& v) {
  T out{};
  std::string error;
  if (!C::read_tree(v, out, error)) return lib::Error(std::move(error));
  return out;
}

template <class T, class C = JsonCodec<T>>
void append_json(std::string& out, const T& v, JsonStyle style = JsonStyle::kCompact) {
  JsonWriter w(out, style);
  C::write(w, v);
}

template <class T, class C = JsonCodec<T>>
std::string write_json(const T& v, JsonStyle style = JsonStyle::kCompact) {
  std::string out;
  append_json<T, C>(out, v, style);
  return out;
}

// Tree with object members in byte order of their keys.
template <class T, class C = JsonCodec<T>>
JsonValue to_json_tree(const T& v) {
  JsonTreeBuilder<JsonValue> b;
  C::write(b, v);
  return std::move(b.result());
}

// Tree with record members in declaration order.
template <class T, class C = JsonCodec<T>>
OrderedJsonValue to_ordered_json_tree(const T& v) {
  JsonTreeBuilder<OrderedJsonValue> b;
  C::write(b, v);
  return std::move(b.result());
}

// Parses a text into a value tree (repeated keys: the last one wins).
inline lib::Result<JsonValue> parse_json_value(std::string_view text) {
  return read_json<JsonValue>(text);
}

}  // namespace quorvane::model
