// A tab's off-hours lock schedule: an OpenStreetMap opening_hours rule and
// the IANA time-zone name it is evaluated in. Both texts are kept exactly as
// received (never trimmed); an unparsable rule or unknown zone is the schedule
// evaluator's concern, not the record's.
#pragma once

#include <string>

namespace quorvane::model {

struct TabSchedule {
  std::string rule;
  std::string tz;

  friend bool operator==(const TabSchedule&, const TabSchedule&) = default;
};

}  // namespace quorvane::model
