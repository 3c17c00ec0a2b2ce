// Reading a record out of Matches, field by field in declaration order. The
// first field that the record needs and the match does not hold becomes a
// missing-required-argument error; later reads still take their values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/grammar_error.h"
#include "cli/grammar_matches.h"

namespace quorvane::cli::grammar {

class FieldReader {
 public:
  explicit FieldReader(Matches& m) : m_(m) {}

  // Required values: absent sets the error (first one wins).
  std::string text(const std::string& id);
  std::filesystem::path path(const std::string& id);
  bool flag(const std::string& id);
  std::uint64_t u64(const std::string& id);
  std::uint32_t u32(const std::string& id) { return static_cast<std::uint32_t>(u64(id)); }
  double f64(const std::string& id);

  // Optional values and lists: absent is fine.
  std::optional<std::string> opt_text(const std::string& id) { return m_.take_text(id); }
  std::optional<std::filesystem::path> opt_path(const std::string& id);
  std::optional<std::uint16_t> opt_u16(const std::string& id);
  std::optional<std::uint32_t> opt_u32(const std::string& id);
  std::optional<std::uint64_t> opt_u64(const std::string& id) { return m_.take_u64(id); }
  std::optional<float> opt_f32(const std::string& id) { return m_.take_f32(id); }
  std::vector<std::string> list(const std::string& id);

  const std::optional<ParseError>& error() const { return error_; }

  template <class T>
  ParseResult<T> finish(T record) {
    if (error_) return *error_;
    return ParseResult<T>(std::move(record));
  }

 private:
  void missing(const std::string& id) {
    if (!error_) error_ = ParseError::missing_required(id);
  }

  Matches& m_;
  std::optional<ParseError> error_;
};

}  // namespace quorvane::cli::grammar
