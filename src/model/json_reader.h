// Byte-level strict JSON text reader. It is a cursor over the input with the
// token primitives that the value codecs (json_codec.h) and records
// (json_record.h) are built from; it never builds a tree unless asked to.
//
// Positions: lines count from 1; the column is the number of bytes of the
// line that the reader had examined when it found the error. Errors found at
// the byte under the cursor count that byte (fail_peek); errors found after
// consuming a token do not (fail_here).
//
// Input is either a complete text or a byte stream read in chunks as the
// parse advances; both give identical results, positions included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/result.h"
#include "model/json_error.h"

namespace quorvane::model {

// A byte stream, such as the body of an HTTP response as it arrives.
class JsonByteSource {
 public:
  virtual ~JsonByteSource() = default;
  // Reads up to `cap` bytes into `buf`; returns 0 at the end of the stream.
  virtual lib::Result<std::size_t> read(char* buf, std::size_t cap) = 0;
};

// A byte source backed by a function with the same contract as read().
class JsonFunctionSource : public JsonByteSource {
 public:
  using ReadFn = std::function<lib::Result<std::size_t>(char* buf, std::size_t cap)>;
  explicit JsonFunctionSource(ReadFn fn) : fn_(std::move(fn)) {}
  lib::Result<std::size_t> read(char* buf, std::size_t cap) override { return fn_(buf, cap); }

 private:
  ReadFn fn_;
};

// A JSON number as the reader met it: a non-negative integer, a negative
// integer, or anything with a fraction or exponent (and -0 and integers
// beyond 64 bits).
struct JsonNumber {
  enum class Kind { kU64, kI64, kF64 };
  Kind kind = Kind::kU64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  // "integer `42`", "floating point `1.5`".
  std::string describe() const;
};

class JsonReader {
 public:
  static constexpr int kEof = -1;
  static constexpr int kDepthLimit = 128;  // opening this level fails

  explicit JsonReader(std::string_view text);
  explicit JsonReader(JsonByteSource& source, std::size_t chunk_size = 64 * 1024);
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // ---- cursor
  int peek() {
    if (pos_ < len_) [[likely]]
      return data_[pos_];
    return peek_slow();
  }
  // Skips blanks, tabs, line feeds and carriage returns, then peeks.
  int peek_ws();
  // Consumes the byte that peek() returned (never call at the end).
  void bump() { ++pos_; }
  // Consumes and returns the next byte (kEof at the end). A line feed taken
  // here (always an error in the caller) still counts as a new line.
  int next() {
    int c = peek();
    if (c != kEof) {
      ++pos_;
      if (c == '\n') {
        ++line_;
        line_start_ = offset();
      }
    }
    return c;
  }

  // ---- errors. Each returns false so that callers can `return r.fail_...`.
  // The first error is kept; later calls do not replace it.
  bool fail_here(std::string_view message);
  bool fail_peek(std::string_view message);
  const JsonError& error() const { return error_; }

  // ---- nesting: call enter() with '[' or '{' under the cursor (not yet
  // consumed), leave() after the closing bracket.
  bool enter() {
    if (--depth_left_ == 0) return fail_peek(kRecursionLimit);
    return true;
  }
  void leave() { ++depth_left_; }

  // ---- tokens
  // The rest of true/false/null after its first letter was consumed.
  bool parse_ident(std::string_view rest);
  // A string whose opening quote was consumed: resolves escapes, checks
  // surrogate pairs and UTF-8, and replaces `out`.
  bool parse_string(std::string& out);
  // As parse_string, but the view may point into the input; it stays valid
  // until the next call on this reader.
  bool parse_string_view(std::string_view& out);
  // Reads through a string whose opening quote was consumed, checking only
  // its syntax (escapes and control characters).
  bool skip_string();
  // A number with '-' or a digit under the cursor. With `convert` false the
  // syntax is checked but a fraction or exponent is not converted (no range
  // error), for values that are read through and dropped.
  bool parse_number(JsonNumber& out, bool convert = true);
  // Reads through any value and drops it (syntax fully checked).
  bool skip_value();
  // The value under the cursor is of the wrong kind: reads it as far as its
  // description needs and fails with "invalid type: <found>, expected <exp>".
  bool invalid_type(std::string_view expected);

  // ---- containers. After enter() and bump() of the opening bracket, call
  // array_step/object_step in a loop with `first` initially true.
  // array_step: 1 when an element follows (white space skipped), 0 when ']'
  // is under the cursor (not consumed), -1 on error.
  int array_step(bool& first);
  // object_step: 1 when a key follows, its opening quote consumed; 0 when '}'
  // is under the cursor (not consumed); -1 on error.
  int object_step(bool& first);
  // The ':' between a key and its value.
  bool parse_colon();
  // The closing ']' of an array whose visitor stopped reading elements:
  // more elements are trailing characters, a last comma a trailing comma.
  bool end_array();

  // After the document's value: only white space may follow.
  bool finish();

 private:
  int peek_slow();
  bool refill();
  std::uint64_t offset() const { return base_ + pos_; }
  bool fail_at(std::string_view message, std::uint64_t column);
  bool parse_escape(std::string& out);
  bool skip_escape();
  bool hex4(unsigned& out);
  bool parse_string_into(std::string& out, std::size_t run_start);

  const unsigned char* data_ = nullptr;
  std::size_t len_ = 0;
  std::size_t pos_ = 0;
  std::uint64_t base_ = 0;        // absolute offset of data_[0]
  std::size_t line_ = 1;
  std::uint64_t line_start_ = 0;  // absolute offset of the current line
  int depth_left_ = kDepthLimit;

  JsonByteSource* source_ = nullptr;
  std::string buffer_;
  bool source_done_ = false;
  std::string io_error_;

  bool failed_ = false;
  JsonError error_;
  std::string view_scratch_;
  std::string number_text_;
};

}  // namespace quorvane::model
