/*
 * Checks a schedule's rule and time zone fields in a fixed order and returns the first problem as
 * a kind plus a payload. message() turns that into text by putting the payload into the kind's
 * template from the header.
 */
#include "schedule/schedule_error.h"

#include "schedule/opening_hours.h"
#include "schedule/zone.h"

namespace quorvane::schedule {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Fills the single "{}" of a fixed text with a value taken verbatim.
std::string fill_placeholder(std::string_view text, std::string_view value) {
  // Each template in the header has exactly one "{}", which this splice relies on.
  const std::size_t at = text.find("{}");
  std::string out(text.substr(0, at));
  out += value;
  out += text.substr(at + 2);
  return out;
}

}  // namespace

std::string ScheduleError::message() const {
  switch (kind) {
    case Kind::invalid_rule:
      return fill_placeholder(kInvalidRuleText, payload);
    case Kind::unknown_zone:
      return fill_placeholder(kUnknownZoneText, payload);
    case Kind::empty_field:
      return fill_placeholder(kEmptyFieldText, payload);
  }
  // Reached only for a kind value outside the three listed; the bare payload is returned.
  return payload;
}

std::optional<ScheduleError> validate_schedule(const model::TabSchedule& schedule) {
  if (trim(schedule.rule).empty()) {
    return ScheduleError{ScheduleError::Kind::empty_field, std::string(kRuleFieldName)};
  }
  const std::string_view tz = trim(schedule.tz);
  if (tz.empty()) return ScheduleError{ScheduleError::Kind::empty_field, std::string(kTzFieldName)};
  // The lookup uses the trimmed name, yet the payload keeps the text as received, blanks included.
  if (find_zone(tz) == nullptr) return ScheduleError{ScheduleError::Kind::unknown_zone, schedule.tz};
  // The rule is parsed untrimmed; trimming above only tests for a blank rule.
  lib::Result<OpeningHours> parsed = OpeningHours::parse(schedule.rule);
  if (!parsed.ok()) return ScheduleError{ScheduleError::Kind::invalid_rule, parsed.error().message};
  return std::nullopt;
}

}  // namespace quorvane::schedule
