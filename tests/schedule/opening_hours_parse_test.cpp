/*
 * Tests `OpeningHours::parse` three ways: rule texts it must accept, texts it must refuse with a
 * message containing a given fragment, and the structure it builds, read back through
 * `sequences()`. The structure checks pin down how a comma is read, the weekday bitmask (bit 0 is
 * Monday), times held as minutes, and the state and comment taken from a rule's trailing
 * modifiers.
 */
#include <gtest/gtest.h>

#include <string>

#include "schedule/opening_hours.h"

namespace quorvane::schedule {
namespace {

// The accepted forms include leading and trailing whitespace, an optional ":" after a date
// selector, "24:00" as an end time, and extended ends such as "26:00".
TEST(OpeningHoursParse, AcceptsWorkingHourForms) {
  for (const char* rule : {
           "24/7",
           " 24/7 ",
           "\t24/7\r\n",
           "off",
           "closed",
           "open",
           "unknown",
           "Mo-Fr 09:00-18:00",
           "Mo,We,Fr 09:00-12:00",
           "Mo, We 09:00-12:00",
           "Fr-Mo 10:00-12:00",
           "Mo-Fr 09:00-12:00,13:00-18:00",
           "Mo-Fr 09:00-12:00, 13:00-18:00",
           "Mo 10:00-12:00, We 14:00-16:00",
           "Mo-Fr 09:00-18:00; Sa 10:00-14:00; Su off",
           "Mo-Fr 09:00-18:00, We 12:00-13:00 off",
           "22:00-02:00",
           "Fr 20:00-26:00",
           "Mo-Fr 00:00-24:00",
           "Jan-Mar: Mo-Fr 08:00-16:00",
           "Jan,Mar Mo 10:00-11:00",
           "Dec 25 off",
           "Dec 24-26 off",
           "Dec 24-Jan 02 off",
           "Jan 10-Mar off",
           "Feb 29 off",
           "2026",
           "2026-2027 Dec 24-26 off",
           "2027+",
           "2026, 2028 Mo 10:00-11:00",
           "PH off",
           "Mo-Fr,PH 10:00-12:00",
           "SH Mo-Fr 10:00-12:00",
           "\"by appointment\"",
           "Mo-Fr 09:00-18:00 \"office\"",
           "Mo-Fr 09:00-18:00 unknown \"maybe\"",
           "24/7; PH off",
       }) {
    const auto parsed = OpeningHours::parse(rule);
    // `error()` is reached only when parsing failed; an accepted rule streams an empty string.
    EXPECT_TRUE(parsed.ok()) << rule << ": " << (parsed.ok() ? "" : parsed.error().message);
  }
}

// Messages are matched as substrings, and positions count from 1. In "Mo-Fr 09:00-18:00;" the 18
// characters end at position 18, so the missing rule is reported at position 19. "mo-fr" is
// refused, so weekday names are case-sensitive. Unsupported syntax is named in the message rather
// than reported as a generic error.
TEST(OpeningHoursParse, RefusesWithMessage) {
  struct Case {
    const char* rule;
    const char* message_part;
  };
  for (const Case& c : {
           Case{"xyz!!", "expected a selector or a state at position 1, found \"xyz!!\""},
           Case{"", "expected a selector or a state at position 1, found the end of the rule"},
           Case{"Mo-Fr 09:00-18:00;", "position 19, found the end of the rule"},
           Case{"Mo-Fr 09:00-18:00 xyz", "expected \";\" or \",\" between rules at position 19"},
           Case{"Mo-Fr 25:00-26:00", "a valid time"},
           Case{"Mo-Fr 09:60-10:00", "a valid time"},
           Case{"Mo-Fr 09:00-49:00", "a valid time"},
           Case{"Mo-Fr 24:00-26:00", "a start time before 24:00"},
           Case{"Mo-Fr 09:00", "\"-\" and an end time"},
           Case{"Mo-Fr 9:00-18:00", "a time"},
           Case{"Mo-", "expected a weekday at position 4"},
           Case{"Mo-Fr 10:00+", "open-ended times are not supported"},
           Case{"Mo-Fr 10:00-16:00/01:30", "repeating times are not supported"},
           Case{"Su[1] 10:00-12:00", "nth weekday selectors are not supported"},
           Case{"week 01-10 Mo 10:00-12:00", "week selectors are not supported"},
           Case{"Mo-Fr 09:00-18:00 || \"call\"", "fallback rules \"||\" are not supported"},
           Case{"sunrise-sunset", "event times are not supported"},
           Case{"PH +1 day", "holiday offsets are not supported"},
           Case{"Feb 30 off", "a day of the month"},
           Case{"Dec 24-32 off", "a day of the month"},
           Case{"2027-2026", "a last year not before the first"},
           Case{"Mo-Fr 09:00-18:00 \"open", "closing '\"'"},
           Case{"Mo-Fr 09:00-18:00 open open", "between rules"},
           Case{"mo-fr 09:00-18:00", "a selector or a state"},
       }) {
    const auto parsed = OpeningHours::parse(c.rule);
    ASSERT_FALSE(parsed.ok()) << c.rule;
    EXPECT_NE(parsed.error().message.find(c.message_part), std::string::npos)
        << c.rule << " -> " << parsed.error().message;
  }
}

// A comma followed by a time continues the current time list, giving one sequence with two spans.
// A comma followed by a weekday starts a new sequence joined as `additional`. Monday to Friday
// sets bits 0-4, which is 0x1F, and Wednesday alone is bit 2.
TEST(OpeningHoursParse, CommasContinueListsOrJoinRules) {
  const auto one = OpeningHours::parse("Mo-Fr 09:00-12:00, 13:00-18:00");
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->sequences().size(), 1u);
  EXPECT_EQ(one->sequences()[0].times.size(), 2u);
  EXPECT_EQ(one->sequences()[0].weekdays, 0x1F);

  const auto two = OpeningHours::parse("Mo 10:00-12:00, We 14:00-16:00");
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->sequences().size(), 2u);
  EXPECT_EQ(two->sequences()[0].join, RuleJoin::normal);
  EXPECT_EQ(two->sequences()[1].join, RuleJoin::additional);
  EXPECT_EQ(two->sequences()[1].weekdays, 1u << 2);
}

TEST(OpeningHoursParse, ReadsSelectorsAndStates) {
  // A single sequence carries a year range, a wrapping date range, a wrapping weekday range, a
  // past-midnight time, an "unknown" modifier and a comment.
  const auto r = OpeningHours::parse("2026-2027 Dec 24-Jan 02: Fr-Mo 22:00-02:00 unknown \"night\"");
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->sequences().size(), 1u);
  const RuleSequence& s = r->sequences()[0];
  ASSERT_EQ(s.years.size(), 1u);
  EXPECT_EQ(s.years[0].first, 2026);
  EXPECT_EQ(s.years[0].last, 2027);
  ASSERT_EQ(s.monthdays.size(), 1u);
  EXPECT_EQ(s.monthdays[0].start_month, 12);
  EXPECT_EQ(s.monthdays[0].start_day, 24);
  EXPECT_EQ(s.monthdays[0].end_month, 1);
  EXPECT_EQ(s.monthdays[0].end_day, 2);
  // "Fr-Mo" wraps: Friday, Saturday and Sunday are bits 4, 5 and 6, and Monday is bit 0.
  EXPECT_EQ(s.weekdays, (1u << 4) | (1u << 5) | (1u << 6) | 1u);
  ASSERT_EQ(s.times.size(), 1u);
  EXPECT_EQ(s.times[0].start, 22 * 60);
  // An end of 02:00 that comes before the 22:00 start is stored as 26*60, so the end minute always
  // follows the start minute.
  EXPECT_EQ(s.times[0].end, 26 * 60);
  EXPECT_EQ(s.state, RuleState::unknown);
  EXPECT_EQ(s.comment, "night");

  const auto off = OpeningHours::parse("off");
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off->sequences()[0].state, RuleState::closed);
  const auto comment = OpeningHours::parse("Mo \"by appointment\"");
  ASSERT_TRUE(comment.ok());
  EXPECT_EQ(comment->sequences()[0].state, RuleState::unknown);
  const auto holiday = OpeningHours::parse("PH 10:00-12:00");
  ASSERT_TRUE(holiday.ok());
  // A holiday-only selector selects no weekdays.
  EXPECT_EQ(holiday->sequences()[0].weekdays, 0u);
}

}  // namespace
}  // namespace quorvane::schedule
