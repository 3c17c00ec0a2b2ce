/*
 * Tests `validate_schedule`, which checks a tab schedule and returns an optional `ScheduleError`
 * whose kind, payload and message are all compared. It also tests `tab_locked_at` and
 * `lock_reason_at`, which combine a manual lock flag with an optional schedule evaluated at a UTC
 * instant. The lock tests run on their own thread so that per-thread stores start empty.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "schedule/lock.h"
#include "schedule/schedule_error.h"
#include "test_time.h"

namespace quorvane::schedule {
namespace {

using testing::utc;

// The checks run in this order: a whitespace-only rule, then a whitespace-only zone, then the zone
// lookup, then the rule parse, so "xyz!!" with "utc" reports the zone. The lookup is
// case-sensitive ("utc" is refused) and tolerates surrounding spaces (" UTC " passes), but the
// message repeats the zone text exactly as given.
TEST(ScheduleValidation, FirstFailingCheckWins) {
  struct Case {
    model::TabSchedule schedule;
    std::optional<std::string> message;
  };
  for (const Case& c : {
           Case{{"   ", "UTC"}, "schedule rule is empty"},
           Case{{" \t\n", ""}, "schedule rule is empty"},
           Case{{"", ""}, "schedule rule is empty"},
           Case{{"24/7", ""}, "schedule tz is empty"},
           Case{{"24/7", "  "}, "schedule tz is empty"},
           Case{{"24/7", "utc"}, "unknown timezone: utc"},
           Case{{"24/7", " Mars/Base "}, "unknown timezone:  Mars/Base "},
           Case{{"24/7", "../../../etc/passwd"}, "unknown timezone: ../../../etc/passwd"},
           Case{{"xyz!!", "utc"}, "unknown timezone: utc"},
           Case{{"24/7", " UTC "}, std::nullopt},
           Case{{"24/7", "UTC"}, std::nullopt},
           Case{{" Mo-Fr 09:00-18:00 ", "Europe/Paris"}, std::nullopt},
           Case{{"off", "America/New_York"}, std::nullopt},
       }) {
    const std::optional<ScheduleError> err = validate_schedule(c.schedule);
    EXPECT_EQ(err.has_value(), c.message.has_value()) << c.schedule.rule << "|" << c.schedule.tz;
    if (err && c.message) {
      EXPECT_EQ(err->message(), *c.message);
      // `to_error()` must carry the same message text.
      EXPECT_EQ(err->to_error().message, *c.message);
    }
  }
}

TEST(ScheduleValidation, InvalidRuleCarriesParserMessage) {
  const std::optional<ScheduleError> err = validate_schedule({"xyz!!", "UTC"});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->kind, ScheduleError::Kind::invalid_rule);
  // A parse failure gets a fixed prefix in front of the parser's own message.
  EXPECT_EQ(err->message(),
            "invalid opening_hours rule: expected a selector or a state at position 1, found \"xyz!!\"");
}

TEST(ScheduleValidation, ErrorKindsAndPayloads) {
  // The payload is the name of the empty field, or the zone text exactly as given.
  EXPECT_EQ(validate_schedule({" ", "UTC"}), (ScheduleError{ScheduleError::Kind::empty_field, "rule"}));
  EXPECT_EQ(validate_schedule({"24/7", ""}), (ScheduleError{ScheduleError::Kind::empty_field, "tz"}));
  EXPECT_EQ(validate_schedule({"24/7", "utc"}), (ScheduleError{ScheduleError::Kind::unknown_zone, "utc"}));
}

TEST(TabLock, ManualBeforeSchedule) {
  std::thread([] {
    const auto at = utc(2026, 1, 14, 12, 0);
    const std::optional<model::TabSchedule> off = model::TabSchedule{"off", "UTC"};
    const std::optional<model::TabSchedule> open = model::TabSchedule{"24/7", "UTC"};
    const std::optional<model::TabSchedule> unknown = model::TabSchedule{"Mo-Fr 09:00-18:00 unknown", "UTC"};
    const std::optional<model::TabSchedule> broken = model::TabSchedule{"xyz!!", "UTC"};

    // A manual lock wins over any schedule and is reported as "manual". A closed or unknown
    // schedule state locks with reason "schedule". No schedule, or a rule that does not parse,
    // leaves the tab unlocked with no reason.
    EXPECT_TRUE(tab_locked_at(false, off, at));
    EXPECT_EQ(lock_reason_at(false, off, at), "schedule");
    EXPECT_TRUE(tab_locked_at(true, open, at));
    EXPECT_EQ(lock_reason_at(true, open, at), "manual");
    EXPECT_TRUE(tab_locked_at(true, off, at));
    EXPECT_EQ(lock_reason_at(true, off, at), "manual");
    EXPECT_FALSE(tab_locked_at(false, open, at));
    EXPECT_EQ(lock_reason_at(false, open, at), std::nullopt);
    EXPECT_FALSE(tab_locked_at(false, std::nullopt, at));
    EXPECT_EQ(lock_reason_at(false, std::nullopt, at), std::nullopt);
    EXPECT_TRUE(tab_locked_at(true, std::nullopt, at));
    EXPECT_TRUE(tab_locked_at(false, unknown, at));
    EXPECT_EQ(lock_reason_at(false, unknown, at), "schedule");
    EXPECT_FALSE(tab_locked_at(false, broken, at));
    EXPECT_EQ(lock_reason_at(false, broken, at), std::nullopt);
  }).join();
}

TEST(TabLock, WorkdayScheduleLocksOutsideHours) {
  std::thread([] {
    const std::optional<model::TabSchedule> s = model::TabSchedule{"Mo-Fr 09:00-18:00", "Europe/Paris"};
    // Wednesday 08:59 UTC is 09:59 in Paris, inside the hours; 17:00 UTC is 18:00, closed.
    // Saturday the 17th is locked by the schedule.
    EXPECT_FALSE(tab_locked_at(false, s, utc(2026, 1, 14, 8, 59)));
    EXPECT_TRUE(tab_locked_at(false, s, utc(2026, 1, 14, 17, 0)));
    EXPECT_EQ(lock_reason_at(false, s, utc(2026, 1, 17, 12, 0)), "schedule");
  }).join();
}

}  // namespace
}  // namespace quorvane::schedule
