/*
 * Wraps the date library's tz database so that no lookup throws. A missing or unreadable zone
 * becomes nullptr, and offset_span and to_local then fall back to UTC with no further change.
 */
#include "schedule/zone.h"

#include <exception>

namespace quorvane::schedule {

const date::time_zone* find_zone(std::string_view name) noexcept {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

OffsetSpan offset_span(const date::time_zone* zone, std::chrono::sys_seconds t) noexcept {
  OffsetSpan span;
  if (zone == nullptr) return span;
  try {
    const date::sys_info info = zone->get_info(t);
    span.offset = info.offset;
    // The database marks "no further change" with the largest year it knows.
    if (info.end < date::sys_days{date::year{10000} / 1 / 1}) span.end = info.end;
  } catch (const std::exception&) {
    // An exception drops any partial result, giving UTC with no end.
    span = OffsetSpan{};
  }
  return span;
}

date::local_seconds to_local(const date::time_zone* zone, std::chrono::sys_seconds t) noexcept {
  return date::local_seconds{(t + offset_span(zone, t).offset).time_since_epoch()};
}

}  // namespace quorvane::schedule
