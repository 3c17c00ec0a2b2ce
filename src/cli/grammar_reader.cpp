/*
 * Implements FieldReader's typed reads by id. A required read passes an absent value to missing(),
 * which keeps only the first absent id, and still returns a neutral default (empty text or path,
 * false, 0 or 0.0). That way the record is filled to the end before finish() reports the error.
 */
#include "cli/grammar_reader.h"

namespace quorvane::cli::grammar {

std::string FieldReader::text(const std::string& id) {
  auto v = m_.take_text(id);
  if (!v) missing(id);
  return v.value_or(std::string());
}

std::filesystem::path FieldReader::path(const std::string& id) {
  auto v = m_.take_path(id);
  if (!v) missing(id);
  return std::filesystem::path(v.value_or(std::string()));
}

bool FieldReader::flag(const std::string& id) {
  auto v = m_.take_flag(id);
  if (!v) missing(id);
  return v.value_or(false);
}

std::uint64_t FieldReader::u64(const std::string& id) {
  auto v = m_.take_u64(id);
  if (!v) missing(id);
  return v.value_or(0);
}

double FieldReader::f64(const std::string& id) {
  auto v = m_.take_f64(id);
  if (!v) missing(id);
  return v.value_or(0.0);
}

std::optional<std::filesystem::path> FieldReader::opt_path(const std::string& id) {
  auto v = m_.take_path(id);
  if (!v) return std::nullopt;
  return std::filesystem::path(*v);
}

// static_cast keeps only the low bits, so 70000 read here gives 4464; values up to 65535 come
// through unchanged.
std::optional<std::uint16_t> FieldReader::opt_u16(const std::string& id) {
  auto v = m_.take_u64(id);
  if (!v) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

std::optional<std::uint32_t> FieldReader::opt_u32(const std::string& id) {
  auto v = m_.take_u64(id);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// An absent list is an empty vector and never an error.
std::vector<std::string> FieldReader::list(const std::string& id) {
  return m_.take_texts(id).value_or(std::vector<std::string>{});
}

}  // namespace quorvane::cli::grammar
