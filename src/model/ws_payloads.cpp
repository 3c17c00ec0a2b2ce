/*
 * Codecs for the Ws payloads: resize and rename records are read from JSON text, and a tab's
 * status record is written as compact JSON. Each spec binds struct members to their JSON names,
 * required or optional. A formatter renders a nanosecond system time as RFC 3339 text in UTC.
 */
#include "model/ws_payloads.h"

#include <cstdio>

namespace quorvane::model {

const JsonRecordSpec<WsResize>& WsResize::json_spec() {
  static const JsonRecordSpec<WsResize> spec(
      "R",
      required_field("cols", &WsResize::cols),
      required_field("rows", &WsResize::rows));
  return spec;
}

const JsonRecordSpec<WsRename>& WsRename::json_spec() {
  static const JsonRecordSpec<WsRename> spec("R", required_field("name", &WsRename::name));
  return spec;
}

// name, cols, rows, locked, the two counts and build_hash are required. The lock reason, schedule,
// colour and agent texts are optional.
const JsonRecordSpec<WsTabStatus>& WsTabStatus::json_spec() {
  static const JsonRecordSpec<WsTabStatus> spec(
      "WsTabStatus",
      required_field("name", &WsTabStatus::name),
      required_field("cols", &WsTabStatus::cols),
      required_field("rows", &WsTabStatus::rows),
      required_field("locked", &WsTabStatus::locked),
      optional_field("lock_reason", &WsTabStatus::lock_reason),
      optional_field("schedule_tz", &WsTabStatus::schedule_tz),
      optional_field("schedule_rule", &WsTabStatus::schedule_rule),
      optional_field("schedule_next", &WsTabStatus::schedule_next),
      optional_field("bg_color", &WsTabStatus::bg_color),
      optional_field("agent_state", &WsTabStatus::agent_state),
      optional_field("agent_label", &WsTabStatus::agent_label),
      required_field("outbox_count", &WsTabStatus::outbox_count),
      required_field("inbox_count", &WsTabStatus::inbox_count),
      required_field("build_hash", &WsTabStatus::build_hash));
  return spec;
}

lib::Result<WsResize> ws_resize_from_json(std::string_view payload) {
  return read_json<WsResize>(payload);
}

lib::Result<WsRename> ws_rename_from_json(std::string_view payload) {
  return read_json<WsRename>(payload);
}

// Written in JsonStyle::kCompact rather than the pretty form.
std::string ws_tab_status_json(const WsTabStatus& status) {
  return write_json(status, JsonStyle::kCompact);
}

std::string format_rfc3339_utc(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  using namespace std::chrono;
  // floor rounds down even before the epoch, so in_day lies in [0, one day), secs in 0..86399, and
  // frac holds the nanoseconds past the whole second.
  const sys_days day = floor<days>(t);
  const year_month_day ymd(day);
  const nanoseconds in_day = t - day;
  const auto secs = duration_cast<seconds>(in_day).count();
  const auto frac = (in_day - seconds(secs)).count();  // 0 .. 999'999'999

  char buf[64];
  // Hours, minutes and seconds come from secs. Example: secs 45296 gives 45296/3600 = 12,
  // 45296/60%60 = 34, 45296%60 = 56, so 12:34:56.
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                        static_cast<int>(secs % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  // A zero fraction is left out. Otherwise the shortest exact width of 3, 6 or 9 digits is chosen:
  // frac 500'000'000 gives ".500", 123'456'000 gives ".123456", and 1 gives ".000000001".
  if (frac != 0) {
    if (frac % 1'000'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(frac / 1'000'000));
    } else if (frac % 1'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac / 1'000));
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  // The offset is always written as +00:00, never as Z.
  out.append("+00:00");
  return out;
}

}  // namespace quorvane::model
