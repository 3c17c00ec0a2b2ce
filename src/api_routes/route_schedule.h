// POST /tabs/by-id/<id>/schedule: sets or clears a tab's off-hours lock
// schedule. The body is read strictly and the schedule validated before the
// lock; the published snapshot and the queue change under one lock, so a
// lock check made after the answer already sees the new schedule.
#pragma once

#include <cstdint>

#include <optional>
#include <string>
#include <string_view>

#include "api/writers.h"
#include "daemon_state/shared_state.h"
#include "lib/result.h"
#include "model/tab_schedule.h"

namespace quorvane::api_routes {

inline constexpr std::string_view kScheduleSuffix = "/schedule";
inline constexpr std::string_view kTzRequired = "tz is required when rule is set";
inline constexpr std::string_view kClearedScheduleBody = "{\"rule\":null}";

// The schedule a body asks for (trimmed rule and zone), or none for a clear.
// Errors are the 400 texts: "invalid JSON body" for any reading error (a
// repeated or mistyped member, an array of another length than two), then
// the missing zone, then the validation texts.
lib::Result<std::optional<model::TabSchedule>> parse_schedule_body(std::string_view body);

void route_post_schedule(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                         std::string_view body, std::uint64_t connection = 0);

}  // namespace quorvane::api_routes
