// Evaluation in local wall time. 2026-01-14 is a Wednesday.
#include <gtest/gtest.h>

#include <optional>

#include "schedule/opening_hours.h"
#include "test_time.h"

namespace quorvane::schedule {
namespace {

using testing::local;

// One expected outcome: a rule text, a local wall-clock instant, the state expected there, and the
// first later instant at which the state changes; an empty `next` means no change is ever
// expected.
struct Case {
  const char* rule;
  date::local_seconds at;
  RuleState state;
  std::optional<date::local_seconds> next;
};

// Turns a state into text so a failed comparison prints "open" or "closed" rather than a raw enum
// value; "?" covers values outside the three listed.
const char* name(RuleState s) {
  switch (s) {
    case RuleState::open:
      return "open";
    case RuleState::closed:
      return "closed";
    case RuleState::unknown:
      return "unknown";
  }
  return "?";
}

// Parses the rule, then checks `state_at` and `next_change` at the same instant, so each case
// tests both the state and where it ends.
void check(const Case& c) {
  const auto rule = OpeningHours::parse(c.rule);
  // This ASSERT returns only from `check`, so the loop in the calling test goes on with the next
  // case; `error()` is streamed only when the assertion fails, that is, only when parsing failed.
  ASSERT_TRUE(rule.ok()) << c.rule << ": " << rule.error().message;
  EXPECT_EQ(name(rule->state_at(c.at)), std::string(name(c.state))) << c.rule << " at " << c.at;
  const std::optional<date::local_seconds> next = rule->next_change(c.at);
  EXPECT_EQ(next.has_value(), c.next.has_value()) << c.rule << " at " << c.at;
  // Values are compared only when both sides have one; a mismatch in presence was already reported
  // just above.
  if (next && c.next) {
    EXPECT_EQ(*next, *c.next) << c.rule << " at " << c.at;
  }
}

TEST(OpeningHoursEval, WeekdaysAndTimes) {
  for (const Case& c : {
           // 2026-01-14 is a Wednesday, so 12:00 lies inside 09:00-18:00 and the next change is
           // 18:00. The cases that follow show that the end minute is already closed, that Friday
           // 16th 18:30 waits until Monday 19th, that "Fr-Mo" wraps through the weekend, and that
           // a time with no weekday applies every day.
           Case{"Mo-Fr 09:00-18:00", local(2026, 1, 14, 12, 0), RuleState::open, local(2026, 1, 14, 18, 0)},
           Case{"Mo-Fr 09:00-18:00", local(2026, 1, 14, 8, 59, 59), RuleState::closed, local(2026, 1, 14, 9, 0)},
           Case{"Mo-Fr 09:00-18:00", local(2026, 1, 14, 18, 0), RuleState::closed, local(2026, 1, 15, 9, 0)},
           Case{"Mo-Fr 09:00-18:00", local(2026, 1, 16, 18, 30), RuleState::closed, local(2026, 1, 19, 9, 0)},
           Case{"Mo-Fr 09:00-18:00", local(2026, 1, 17, 10, 0), RuleState::closed, local(2026, 1, 19, 9, 0)},
           Case{"Mo-Fr 09:00-12:00,13:00-18:00", local(2026, 1, 14, 12, 30), RuleState::closed,
                local(2026, 1, 14, 13, 0)},
           Case{"Mo,We,Fr 09:00-12:00", local(2026, 1, 13, 10, 0), RuleState::closed, local(2026, 1, 14, 9, 0)},
           Case{"Fr-Mo 10:00-12:00", local(2026, 1, 18, 11, 0), RuleState::open, local(2026, 1, 18, 12, 0)},
           Case{"Fr-Mo 10:00-12:00", local(2026, 1, 13, 11, 0), RuleState::closed, local(2026, 1, 16, 10, 0)},
           Case{"10:00-20:00", local(2026, 1, 17, 20, 0), RuleState::closed, local(2026, 1, 18, 10, 0)},
           Case{"Mo-Fr 00:00-24:00", local(2026, 1, 16, 12, 0), RuleState::open, local(2026, 1, 17, 0, 0)},
       }) {
    check(c);
  }
}

TEST(OpeningHoursEval, RangesPastMidnight) {
  for (const Case& c : {
           // A span that ends before it starts runs into the next day. Wednesday 01:00 is open
           // because Tuesday's 22:00-02:00 is still running.
           Case{"Mo-Su 22:00-02:00", local(2026, 1, 14, 1, 0), RuleState::open, local(2026, 1, 14, 2, 0)},
           Case{"Mo-Su 22:00-02:00", local(2026, 1, 14, 23, 0), RuleState::open, local(2026, 1, 15, 2, 0)},
           Case{"Fr 22:00-02:00", local(2026, 1, 17, 1, 0), RuleState::open, local(2026, 1, 17, 2, 0)},
           Case{"Fr 20:00-26:00", local(2026, 1, 17, 1, 59), RuleState::open, local(2026, 1, 17, 2, 0)},
           Case{"Fr 22:00-02:00", local(2026, 1, 18, 1, 0), RuleState::closed, local(2026, 1, 23, 22, 0)},
           // A time rule for Saturday leaves Friday's night alone; an "off" closes it.
           Case{"Mo-Su 20:00-02:00; Sa 10:00-12:00", local(2026, 1, 17, 1, 0), RuleState::open,
                local(2026, 1, 17, 2, 0)},
           Case{"Mo-Su 20:00-02:00; Sa off", local(2026, 1, 17, 1, 0), RuleState::closed,
                local(2026, 1, 18, 20, 0)},
       }) {
    // Sunday 01:00 on the 18th is closed because Saturday is not selected. "Sa off" closes the
    // whole of Saturday, Friday's night included, so the next opening is Sunday 20:00.
    check(c);
  }
}

TEST(OpeningHoursEval, LaterRulesOverrideAndAdd) {
  for (const Case& c : {
           // After ";" a rule replaces the earlier times on the days it selects: Wednesday keeps
           // only 10:00-12:00, so 09:30 is closed. After "," a rule adds to them instead, so "We
           // 12:00-13:00 off" removes only the lunch hour.
           Case{"Mo-Fr 09:00-18:00; We off", local(2026, 1, 14, 12, 0), RuleState::closed,
                local(2026, 1, 15, 9, 0)},
           Case{"Mo-Fr 09:00-18:00; We 10:00-12:00", local(2026, 1, 14, 9, 30), RuleState::closed,
                local(2026, 1, 14, 10, 0)},
           Case{"Mo-Fr 09:00-18:00; We 10:00-12:00", local(2026, 1, 14, 12, 0), RuleState::closed,
                local(2026, 1, 15, 9, 0)},
           Case{"Mo-Fr 09:00-18:00, We 12:00-13:00 off", local(2026, 1, 14, 11, 0), RuleState::open,
                local(2026, 1, 14, 12, 0)},
           Case{"Mo-Fr 09:00-18:00, We 12:00-13:00 off", local(2026, 1, 14, 12, 30), RuleState::closed,
                local(2026, 1, 14, 13, 0)},
           Case{"Mo-Fr 09:00-18:00, Sa 10:00-14:00", local(2026, 1, 17, 11, 0), RuleState::open,
                local(2026, 1, 17, 14, 0)},
           Case{"Mo-Fr 09:00-18:00; PH off", local(2026, 12, 25, 10, 0), RuleState::open,
                local(2026, 12, 25, 18, 0)},
           Case{"PH 10:00-12:00", local(2026, 12, 25, 11, 0), RuleState::closed, std::nullopt},
       }) {
    // 2026-12-25 is a Friday. "PH" selects no day in these cases, so "PH off" leaves that Friday
    // open and "PH 10:00-12:00" is closed with no change ever.
    check(c);
  }
}

TEST(OpeningHoursEval, MonthsDatesAndYears) {
  for (const Case& c : {
           // "Dec 24-Jan 02" wraps over the new year: on 2027-01-03 it is open again until
           // 2027-12-24. "Feb 29" from 2027-02-28 skips ahead to the leap day 2028-02-29. A later
           // rule with no date, "10:00-11:00", overrides the "Jan 10-Mar off" closure. "2027+"
           // opens for good, and "2026 ..." has no change after its last closing of that year.
           Case{"24/7; Dec 25 off", local(2026, 12, 24, 12, 0), RuleState::open, local(2026, 12, 25, 0, 0)},
           Case{"24/7; Dec 25 off", local(2026, 12, 25, 12, 0), RuleState::closed, local(2026, 12, 26, 0, 0)},
           Case{"24/7; Dec 24-Jan 02 off", local(2027, 1, 1, 12, 0), RuleState::closed, local(2027, 1, 3, 0, 0)},
           Case{"24/7; Dec 24-Jan 02 off", local(2027, 1, 3, 0, 0), RuleState::open, local(2027, 12, 24, 0, 0)},
           Case{"Jan-Mar Mo-Fr 08:00-16:00; Apr-Dec Mo-Fr 09:00-17:00", local(2026, 3, 31, 8, 30), RuleState::open,
                local(2026, 3, 31, 16, 0)},
           Case{"Jan-Mar Mo-Fr 08:00-16:00; Apr-Dec Mo-Fr 09:00-17:00", local(2026, 4, 1, 8, 30),
                RuleState::closed, local(2026, 4, 1, 9, 0)},
           Case{"24/7; Feb 29 off", local(2027, 2, 28, 12, 0), RuleState::open, local(2028, 2, 29, 0, 0)},
           Case{"Jan 10-Mar off; 10:00-11:00", local(2026, 2, 1, 10, 30), RuleState::open,
                local(2026, 2, 1, 11, 0)},
           Case{"2027+", local(2026, 6, 1, 12, 0), RuleState::closed, local(2027, 1, 1, 0, 0)},
           Case{"2027+", local(2028, 6, 1, 12, 0), RuleState::open, std::nullopt},
           Case{"2026 Mo-Fr 09:00-17:00", local(2026, 12, 31, 16, 0), RuleState::open, local(2026, 12, 31, 17, 0)},
           Case{"2026 Mo-Fr 09:00-17:00", local(2026, 12, 31, 17, 0), RuleState::closed, std::nullopt},
       }) {
    check(c);
  }
}

TEST(OpeningHoursEval, StatesThatNeverChange) {
  for (const Case& c : {
           // Each of these states holds at every instant, so `next_change` is empty. This includes
           // rules whose parts together cover every day, a lone quoted comment (unknown), and
           // rules that a final "24/7" overrides everywhere, even in the named years 2030 and
           // 2031.
           Case{"24/7", local(2026, 1, 14, 12, 0), RuleState::open, std::nullopt},
           Case{"off", local(2026, 1, 14, 12, 0), RuleState::closed, std::nullopt},
           Case{"closed", local(2026, 1, 14, 12, 0), RuleState::closed, std::nullopt},
           Case{"open", local(2026, 1, 14, 12, 0), RuleState::open, std::nullopt},
           Case{"unknown", local(2026, 1, 14, 12, 0), RuleState::unknown, std::nullopt},
           Case{"\"by appointment\"", local(2026, 1, 14, 12, 0), RuleState::unknown, std::nullopt},
           Case{"Mo-Fr 00:00-24:00; Sa,Su 00:00-24:00", local(2026, 1, 14, 12, 0), RuleState::open, std::nullopt},
           Case{"Jan-Jun 00:00-24:00; Jul-Dec 00:00-24:00", local(2026, 1, 14, 12, 0), RuleState::open,
                std::nullopt},
           Case{"24/7", local(9999, 12, 31, 23, 59), RuleState::open, std::nullopt},
           Case{"2030 Mo off; 24/7", local(2026, 1, 14, 12, 0), RuleState::open, std::nullopt},
           Case{"2030-2031 Dec 25 00:00-24:00; 2030-2031 Dec 25 off; Dec 25 00:00-24:00; 24/7",
                local(2026, 1, 14, 12, 0), RuleState::open, std::nullopt},
       }) {
    check(c);
  }
}

TEST(OpeningHoursEval, UnknownRulePart) {
  for (const Case& c : {
           // The "unknown" modifier turns open spans into unknown ones with the same edges. A
           // quoted comment makes the whole Wednesday unknown, from 03:00 until Thursday 00:00,
           // when the earlier weekday rule applies again.
           Case{"Mo-Fr 09:00-18:00 unknown", local(2026, 1, 14, 10, 0), RuleState::unknown,
                local(2026, 1, 14, 18, 0)},
           Case{"Mo-Fr 09:00-18:00; We \"call first\"", local(2026, 1, 14, 3, 0), RuleState::unknown,
                local(2026, 1, 15, 0, 0)},
       }) {
    check(c);
  }
}

TEST(OpeningHoursEval, NoChangeBeforeTheYear10000) {
  const auto r = OpeningHours::parse("Mo-Fr 09:00-18:00");
  ASSERT_TRUE(r.ok());
  // 9999-12-31 is a Friday: its 18:00 is the last change the search finds.
  EXPECT_EQ(r->next_change(local(9999, 12, 31, 12, 0)), local(9999, 12, 31, 18, 0));
  // After Friday 9999-12-31 18:00 no later change falls inside the search range, so the result is
  // empty.
  EXPECT_EQ(r->next_change(local(9999, 12, 31, 18, 0)), std::nullopt);
}

// A weekday rule limited to far-apart years: the years between are passed
// over in one step, not week by week (that search took seconds).
TEST(OpeningHoursEval, YearsBetweenNamedYearsAreSkippedWhole) {
  // Years 2026 and 7470, Mondays only. Each such Monday is open for the whole day, from 00:00 to
  // the next 00:00.
  const auto r = OpeningHours::parse("2026, 7470 Mo");
  ASSERT_TRUE(r.ok());
  // 7470-01-03 is the first Monday of 7470.
  EXPECT_EQ(r->next_change(local(2027, 3, 1, 12, 0)), local(7470, 1, 3, 0, 0));
  EXPECT_EQ(r->next_change(local(7470, 1, 3, 0, 0)), local(7470, 1, 4, 0, 0));
  // After the last named year nothing is selected, so the result is empty.
  EXPECT_EQ(r->next_change(local(7471, 1, 1, 0, 0)), std::nullopt);

  // The same for dates around their weekdays.
  const auto leap = OpeningHours::parse("Feb 29 Mo");
  ASSERT_TRUE(leap.ok());
  // The next Feb 29 that is a Monday after March 2026 falls in 2044.
  EXPECT_EQ(leap->next_change(local(2026, 3, 1, 12, 0)), local(2044, 2, 29, 0, 0));
  const auto xmas = OpeningHours::parse("Dec 24-26 Fr");
  ASSERT_TRUE(xmas.ok());
  // 2027-12-24 is the next Friday among those dates after 2026.
  EXPECT_EQ(xmas->next_change(local(2026, 12, 27, 0, 0)), local(2027, 12, 24, 0, 0));
}

// Rules whose selections keep changing while the state never does: a later
// "open" overrides them every day, so no change is ever found (the search
// used to plan every week up to the year 10000, taking seconds).
TEST(OpeningHoursEval, RecurringSelectionsWithAConstantStateEndTheSearch) {
  // The final "open" overrides the year, month and weekday rules on every day, so the state is
  // always open.
  const auto r = OpeningHours::parse("5184; Aug; Tu; open");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->state_at(local(2026, 8, 4, 12, 0)), RuleState::open);
  EXPECT_EQ(r->next_change(local(2026, 3, 1, 12, 0)), std::nullopt);
  // August closes the Tuesday hours, so after 2026-07-28 the next opening is Tuesday 2026-09-01
  // 10:00.
  const auto weekly = OpeningHours::parse("Tu 10:00-12:00; Aug off");
  ASSERT_TRUE(weekly.ok());
  // 2026-07-28 is the last Tuesday before August.
  EXPECT_EQ(weekly->next_change(local(2026, 7, 28, 12, 0)), local(2026, 9, 1, 10, 0));
}

}  // namespace
}  // namespace quorvane::schedule
