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

// The local wall time at `t` in `zone` (UTC when zone is nullptr).
date::local_seconds to_local(const date::time_zone* zone, std::chrono::sys_seconds t) noexcept;

// The instant of a local wall time in `zone` (UTC when nullptr). A time that
// occurs twice maps to the earlier instant; a time that the clocks skip maps
// to the instant the clocks jump, the first moment after it in local time.
std::optional<std::chrono::sys_seconds> to_utc(const date::time_zone* zone, date::local_seconds t) noexcept;

}  // namespace quorvane::schedule
