/*
 * Null-tolerant accessors over model::JsonValue. json_member turns a key lookup into a pointer
 * that is null when absent. Each typed reader takes that pointer and gives an empty optional for
 * null or a value of another JSON type, so calls chain as json_string(json_member(obj, key))
 * without checks.
 */
#include "cli/json_fields.h"

#include "lib/debug_quote.h"

namespace quorvane::cli {

const model::JsonValue* json_member(const model::JsonValue& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  if (it == v.end()) return nullptr;
  return &*it;
}

std::optional<std::uint64_t> json_u64(const model::JsonValue* v) {
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

std::optional<std::uint64_t> json_positive(const model::JsonValue* v) {
  auto n = json_u64(v);
  // Zero counts as absent, like a missing member.
  if (!n || *n == 0) return std::nullopt;
  return n;
}

std::optional<double> json_number(const model::JsonValue* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::string> json_string(const model::JsonValue* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::string> json_shown(const model::JsonValue* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return lib::escape_controls(v->get<std::string>());
}

std::optional<bool> json_bool(const model::JsonValue* v) {
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

}  // namespace quorvane::cli
