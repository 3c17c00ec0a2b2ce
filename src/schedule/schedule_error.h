// Validation of a schedule before it is accepted, and its error texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "model/tab_schedule.h"

namespace quorvane::schedule {

inline constexpr std::string_view kInvalidRuleText = "invalid opening_hours rule: {}";
inline constexpr std::string_view kUnknownZoneText = "unknown timezone: {}";
inline constexpr std::string_view kEmptyFieldText = "schedule {} is empty";
inline constexpr std::string_view kRuleFieldName = "rule";
inline constexpr std::string_view kTzFieldName = "tz";

struct ScheduleError {
  enum class Kind { invalid_rule, unknown_zone, empty_field };

  Kind kind = Kind::invalid_rule;
  // The parser's message, the zone text as received, or the field's name.
  std::string payload;

  // The error's text, e.g. "unknown timezone: utc".
  std::string message() const;
  lib::Error to_error() const { return lib::Error(message()); }

  friend bool operator==(const ScheduleError&, const ScheduleError&) = default;
};

// The first failing check: a blank rule, a blank tz, a trimmed tz that names
// no zone exactly, a rule (untrimmed) that does not parse. None when valid.
std::optional<ScheduleError> validate_schedule(const model::TabSchedule& schedule);

}  // namespace quorvane::schedule
