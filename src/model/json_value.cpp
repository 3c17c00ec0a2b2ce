/*
 * Describes a tree value for the "invalid type" errors that tree reads raise, giving each node
 * type its matching "found" wording.
 */
#include "model/json_codec.h"

namespace quorvane::model {

std::string describe_json_value(const JsonValue& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::null: return std::string(kFoundNull);
    case nlohmann::detail::value_t::boolean: return found_bool(v.get<bool>());
    case nlohmann::detail::value_t::number_unsigned: return found_u64(v.get<std::uint64_t>());
    case nlohmann::detail::value_t::number_integer: {
      std::int64_t i = v.get<std::int64_t>();
      // A non-negative signed integer is described as unsigned, so a stored 5 reads the same
      // whether the tree holds it as signed or unsigned.
      return i < 0 ? found_i64(i) : found_u64(static_cast<std::uint64_t>(i));
    }
    case nlohmann::detail::value_t::number_float: return found_f64(v.get<double>());
    case nlohmann::detail::value_t::string: return found_string(v.get_ref<const std::string&>());
    case nlohmann::detail::value_t::array: return std::string(kFoundSequence);
    case nlohmann::detail::value_t::object: return std::string(kFoundMap);
    // Any other node type is described as null.
    default: return std::string(kFoundNull);
  }
}

}  // namespace quorvane::model
