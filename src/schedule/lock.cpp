/*
 * Decides whether a tab is locked, and why, from its manual flag and optional schedule. The _at
 * forms take the instant; the plain forms pass system_clock::now(). A missing schedule never
 * locks.
 */
#include "schedule/lock.h"

#include <chrono>

namespace quorvane::schedule {

bool tab_locked_at(bool manual_lock, const std::optional<model::TabSchedule>& schedule, UtcInstant now) {
  if (manual_lock) return true;
  return schedule.has_value() && !schedule_state_at(*schedule, now).open;
}

bool tab_locked(bool manual_lock, const std::optional<model::TabSchedule>& schedule) {
  return tab_locked_at(manual_lock, schedule, std::chrono::system_clock::now());
}

std::optional<std::string_view> lock_reason_at(bool manual_lock, const std::optional<model::TabSchedule>& schedule,
                                               UtcInstant now) {
  // The manual flag is checked first, so it wins even when the schedule is also closed, and a
  // reason is returned exactly when tab_locked_at is true.
  if (manual_lock) return kLockReasonManual;
  if (schedule.has_value() && !schedule_state_at(*schedule, now).open) return kLockReasonSchedule;
  return std::nullopt;
}

std::optional<std::string_view> lock_reason(bool manual_lock, const std::optional<model::TabSchedule>& schedule) {
  return lock_reason_at(manual_lock, schedule, std::chrono::system_clock::now());
}

}  // namespace quorvane::schedule
