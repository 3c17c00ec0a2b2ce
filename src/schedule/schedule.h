// Whether a tab's off-hours schedule is open at a moment, and when that
// changes next. Every lock test goes through schedule_state, which keeps a
// small per-thread cache; nothing here is shared between threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "model/tab_schedule.h"
#include "schedule/opening_hours.h"

namespace quorvane::schedule {

using UtcInstant = std::chrono::sys_time<std::chrono::nanoseconds>;
// Changes fall on whole minutes of local time; seconds keep every instant up
// to the year 9999 representable.
using UtcChange = std::chrono::sys_seconds;

struct ScheduleState {
  // The moment the rule's state next changes; absent when it never changes or
  // cannot be computed.
  std::optional<UtcChange> next_change;
  bool open = false;

  friend bool operator==(const ScheduleState&, const ScheduleState&) = default;
};

// Entries the per-thread cache holds before a new schedule empties it.
inline constexpr std::size_t kScheduleCacheCapacity = 64;

// The state now (system clock), served from the calling thread's cache while
// the cached next change has not been reached.
ScheduleState schedule_state(const model::TabSchedule& schedule);
// As schedule_state, at a given instant (the cache is the same).
ScheduleState schedule_state_at(const model::TabSchedule& schedule, UtcInstant now);

// Open exactly when the rule says open at `now` in the schedule's zone. An
// unknown zone evaluates in UTC; a rule that does not parse counts as open.
bool schedule_is_open(const model::TabSchedule& schedule, UtcInstant now);
// The next change after `now`; none for a rule that does not parse or never
// changes before the year 10000.
std::optional<UtcChange> schedule_next_change(const model::TabSchedule& schedule, UtcInstant now);

// The parsed rule from the calling thread's store, parsing it on first use.
// None when the text does not parse (nothing is stored then).
std::shared_ptr<const OpeningHours> parsed_rule(std::string_view rule);

// Number of entries in the calling thread's schedule cache.
std::size_t schedule_cache_size();

}  // namespace quorvane::schedule
