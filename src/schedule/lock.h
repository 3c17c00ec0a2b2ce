// Tab locking: a tab is locked when its manual lock flag is set or its
// schedule is closed now; a locked tab refuses input from every source.
#pragma once

#include <optional>
#include <string_view>

#include "model/tab_schedule.h"
#include "schedule/schedule.h"

namespace quorvane::schedule {

inline constexpr std::string_view kLockReasonManual = "manual";
inline constexpr std::string_view kLockReasonSchedule = "schedule";

// The plain forms ask at the current moment; the _at forms at `now`.

// Locked by hand, or by a schedule that schedule_state says is closed.
bool tab_locked(bool manual_lock, const std::optional<model::TabSchedule>& schedule);
bool tab_locked_at(bool manual_lock, const std::optional<model::TabSchedule>& schedule, UtcInstant now);

// "manual" when the manual flag is set, else "schedule" when a schedule is
// present and closed now, else none.
std::optional<std::string_view> lock_reason(bool manual_lock, const std::optional<model::TabSchedule>& schedule);
std::optional<std::string_view> lock_reason_at(bool manual_lock, const std::optional<model::TabSchedule>& schedule,
                                               UtcInstant now);

}  // namespace quorvane::schedule
