// IANA time zones from the system's tz database (never downloaded).
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include <date/tz.h>

namespace quorvane::schedule {

// The zone whose name equals `name` exactly (case and all); nullptr when the
// database has no such zone or cannot be read.
const date::time_zone* find_zone(std::string_view name) noexcept;

// The stretch of time around an instant during which a zone's offset from
// UTC stays the same.
struct OffsetSpan {
  std::chrono::seconds offset{0};               // local = UTC + offset
  std::optional<std::chrono::sys_seconds> end;  // the next offset change; none: never
};

// The span holding `t` in `zone` (UTC, without end, when zone is nullptr or
// the zone cannot be read).
OffsetSpan offset_span(const date::time_zone* zone, std::chrono::sys_seconds t) noexcept;

// The local wall time at `t` in `zone` (UTC when zone is nullptr).
date::local_seconds to_local(const date::time_zone* zone, std::chrono::sys_seconds t) noexcept;

}  // namespace quorvane::schedule
