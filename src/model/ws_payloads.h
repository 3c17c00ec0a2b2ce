// Payloads of a tab's terminal stream: the viewer's resize and rename
// requests (both records are named "R" in error texts) and the daemon's
// status payload.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "model/json_record.h"

namespace quorvane::model {

// Resize request: both fields required; array form [cols, rows].
struct WsResize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;

  static const JsonRecordSpec<WsResize>& json_spec();
  bool operator==(const WsResize&) const = default;
};

// Rename request: the new name, taken unchanged; array form [name].
struct WsRename {
  std::string name;

  static const JsonRecordSpec<WsRename>& json_spec();
  bool operator==(const WsRename&) const = default;
};

// Lock reasons and agent states the status payload carries.
inline constexpr std::string_view kLockReasonManual = "manual";
inline constexpr std::string_view kLockReasonSchedule = "schedule";

// The status of one tab, built afresh each time it is sent. Every member is
// always written, absent ones as null, in declaration order.
struct WsTabStatus {
  std::string name;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool locked = false;                       // by hand, or schedule closed now
  std::optional<std::string> lock_reason;    // "manual", else "schedule"
  std::optional<std::string> schedule_tz;
  std::optional<std::string> schedule_rule;
  std::optional<std::string> schedule_next;  // format_rfc3339_utc of the next change
  std::optional<std::string> bg_color;       // absent when the colour text is empty
  std::optional<std::string> agent_state;    // "thinking", "waiting" or "error"
  std::optional<std::string> agent_label;
  std::uint64_t outbox_count = 0;
  std::uint64_t inbox_count = 0;
  std::string build_hash;

  static const JsonRecordSpec<WsTabStatus>& json_spec();
  bool operator==(const WsTabStatus&) const = default;
};

// Reads the payload of a resize frame (the bytes after the type byte).
lib::Result<WsResize> ws_resize_from_json(std::string_view payload);
// Reads the payload of a rename frame.
lib::Result<WsRename> ws_rename_from_json(std::string_view payload);
// The compact JSON text of a status payload.
std::string ws_tab_status_json(const WsTabStatus& status);

// RFC 3339 text of an instant in UTC: YYYY-MM-DDTHH:MM:SS, a fraction of
// 3, 6 or 9 digits only when the instant has one (the fewest that show it
// exactly), then "+00:00". Years outside 0..9999 cannot occur in the range
// of a nanosecond time point.
std::string format_rfc3339_utc(std::chrono::sys_time<std::chrono::nanoseconds> t);

}  // namespace quorvane::model
