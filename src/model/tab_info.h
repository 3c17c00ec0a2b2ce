// One tab of the tab list reply (GET /tabs) as client-side code reads it:
// the six members the watchdog needs; every other member is dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "model/json_record.h"

namespace quorvane::model {

struct TabInfo {
  std::string id;    // the tab's UUID in text form
  std::string name;
  std::optional<std::string> agent_state;       // "thinking", "waiting", "error"
  std::optional<std::string> agent_kind;
  std::optional<std::string> agent_session_id;  // the agent's current conversation
  std::optional<std::uint32_t> output_crc;      // CRC-32 of the tab's output

  // Array form: two to six elements; the elements it does not hold take no
  // value. Written with every member (absent ones as null).
  static const JsonRecordSpec<TabInfo>& json_spec();

  bool operator==(const TabInfo&) const = default;
};

}  // namespace quorvane::model
