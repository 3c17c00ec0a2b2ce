// A tab's off-hours lock schedule: an OpenStreetMap opening_hours rule and
// the IANA time-zone name it is evaluated in. Both texts are kept exactly as
// received (never trimmed); an unparsable rule or unknown zone is the schedule
// evaluator's concern, not the record's.
//
// JSON form: {"rule": ..., "tz": ...}, both required strings (null fails;
// with both missing the error names `rule`); array form [rule, tz]. The codec
// lives in model/json_record.h; this header stays light for its many users.
#pragma once

#include <string>

namespace quorvane::model {

template <class R>
class JsonRecordSpec;

struct TabSchedule {
  std::string rule;
  std::string tz;

  static const JsonRecordSpec<TabSchedule>& json_spec();

  friend bool operator==(const TabSchedule&, const TabSchedule&) = default;
};

}  // namespace quorvane::model
