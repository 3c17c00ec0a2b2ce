// JSON value trees. `JsonValue` keeps object members in ascending byte order
// of their keys (a key set again replaces its value); `OrderedJsonValue`
// keeps them in insertion order, for records converted field by field.
// Both are nlohmann trees, but texts are always produced and read by our own
// writer and reader (json_writer.h, json_reader.h), never by nlohmann's.
#pragma once

#include <nlohmann/json.hpp>

namespace quorvane::model {

using JsonValue = nlohmann::json;
using OrderedJsonValue = nlohmann::ordered_json;

}  // namespace quorvane::model
