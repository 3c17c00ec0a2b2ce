// JSON text writer (compact or pretty) and a value-tree builder with the same
// interface, so that one write function serves both.
//
// Compact: no white space at all. Pretty: each member on its own line,
// indented two spaces per level, ": " after keys, empty containers as "[]"
// and "{}", no line feed after the document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/json_number.h"
#include "model/json_value.h"

namespace quorvane::model {

enum class JsonStyle { kCompact, kPretty };

// Appends `s` as a JSON string: quote, backslash and controls escaped
// (\b \f \n \r \t, others as \u00xx); everything else unchanged. The
// string is measured first and written in one go.
void append_json_string(std::string& out, std::string_view s);

// How many bytes of `s` json_string_pieces escapes at a time.
inline constexpr std::size_t kJsonStringPiece = std::size_t{256} << 10;

// The same bytes as append_json_string, handed to `put` in consecutive
// pieces (each the escaped form of at most `piece` bytes of `s`, the quotes
// in the first and the last), so that a long text goes to a file through
// one small buffer instead of a second whole copy. Stops when `put` returns
// false; returns whether every piece was taken.
bool json_string_pieces(std::string_view s, const std::function<bool(std::string_view)>& put,
                        std::size_t piece = kJsonStringPiece);

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, JsonStyle style = JsonStyle::kCompact)
      : out_(out), pretty_(style == JsonStyle::kPretty) {}

  void begin_object() {
    before_value();
    out_.push_back('{');
    open();
  }
  void end_object() {
    close();
    out_.push_back('}');
  }
  void begin_array() {
    before_value();
    out_.push_back('[');
    open();
  }
  void end_array() {
    close();
    out_.push_back(']');
  }
  // A member's key; the member's value follows with one value call.
  void key(std::string_view k) {
    before_value();
    append_json_string(out_, k);
    if (pretty_) {
      out_.append(": ", 2);
    } else {
      out_.push_back(':');
    }
    after_key_ = true;
  }

  void null() {
    before_value();
    out_.append("null", 4);
  }
  void boolean(bool v) {
    before_value();
    if (v) {
      out_.append("true", 4);
    } else {
      out_.append("false", 5);
    }
  }
  void string(std::string_view s) {
    before_value();
    append_json_string(out_, s);
  }
  void u64(std::uint64_t v) {
    before_value();
    append_u64(out_, v);
  }
  void i64(std::int64_t v) {
    before_value();
    append_i64(out_, v);
  }
  void f64(double v) {
    before_value();
    append_f64(out_, v);
  }
  void f32(float v) {
    before_value();
    append_f32(out_, v);
  }
  // A whole value tree (objects in the tree's own member order).
  void value(const JsonValue& v) { tree(v); }
  void value(const OrderedJsonValue& v) { tree(v); }

 private:
  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (depth_ == 0) return;
    if (first_) {
      first_ = false;
    } else {
      out_.push_back(',');
    }
    if (pretty_) newline(depth_);
  }
  void open() {
    ++depth_;
    first_ = true;
  }
  void close() {
    --depth_;
    if (!first_ && pretty_) newline(depth_);
    first_ = false;
  }
  void newline(int depth) {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }
  template <class J>
  void tree(const J& v);

  std::string& out_;
  bool pretty_;
  bool first_ = false;
  bool after_key_ = false;
  int depth_ = 0;
};

template <class J>
void JsonWriter::tree(const J& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        tree(it.value());
      }
      end_object();
      break;
    case nlohmann::detail::value_t::array:
      begin_array();
      for (const auto& e : v) tree(e);
      end_array();
      break;
    case nlohmann::detail::value_t::string:
      string(v.template get_ref<const typename J::string_t&>());
      break;
    case nlohmann::detail::value_t::boolean: boolean(v.template get<bool>()); break;
    case nlohmann::detail::value_t::number_integer: i64(v.template get<std::int64_t>()); break;
    case nlohmann::detail::value_t::number_unsigned: u64(v.template get<std::uint64_t>()); break;
    case nlohmann::detail::value_t::number_float: f64(v.template get<double>()); break;
    default: null(); break;
  }
}

// Builds a value tree through the writer's interface. For JsonValue,
// members end up in byte order of their keys; for OrderedJsonValue, in the
// order written. A key written twice keeps the later value.
template <class J>
class JsonTreeBuilder {
 public:
  void begin_object() { stack_.push_back(place(J::object())); }
  void end_object() { stack_.pop_back(); }
  void begin_array() { stack_.push_back(place(J::array())); }
  void end_array() { stack_.pop_back(); }
  void key(std::string_view k) { key_.assign(k); }
  void null() { place(J(nullptr)); }
  void boolean(bool v) { place(J(v)); }
  void string(std::string_view s) { place(J(std::string(s))); }
  void u64(std::uint64_t v) { place(J(v)); }
  void i64(std::int64_t v) { place(J(v)); }
  void f64(double v) { place(v == v && v - v == 0 ? J(v) : J(nullptr)); }
  void f32(float v) { f64(static_cast<double>(v)); }
  void value(const JsonValue& v) { place(J(v)); }
  void value(const OrderedJsonValue& v) { place(J(v)); }

  J& result() { return root_; }

 private:
  J* place(J v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    J& slot = (*top)[key_];
    slot = std::move(v);
    return &slot;
  }

  J root_;
  std::vector<J*> stack_;
  std::string key_;
};

// Text of a value tree.
std::string write_json_value(const JsonValue& v, JsonStyle style = JsonStyle::kCompact);
std::string write_json_value(const OrderedJsonValue& v, JsonStyle style = JsonStyle::kCompact);

}  // namespace quorvane::model
