/*
 * Binds TabSchedule's two members to the required JSON names rule and tz, in that order.
 */
#include "model/tab_schedule.h"

#include "model/json_record.h"

namespace quorvane::model {

const JsonRecordSpec<TabSchedule>& TabSchedule::json_spec() {
  static const JsonRecordSpec<TabSchedule> spec(
      "TabSchedule",
      required_field("rule", &TabSchedule::rule),
      required_field("tz", &TabSchedule::tz));
  return spec;
}

}  // namespace quorvane::model
