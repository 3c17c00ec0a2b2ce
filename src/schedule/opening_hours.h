// OpenStreetMap opening_hours rules: parsing and evaluation in local time.
//
// Supported syntax (case-sensitive, as OSM writes it):
//   24/7                          every day, all day
//   open | closed | off | unknown a state for the rule (default open)
//   "comment"                     a comment; a rule with a comment and no
//                                 explicit state is unknown
//   2024  2024-2026  2024+        year selectors (comma lists)
//   Jan  Jan-Mar  Dec 25  Dec 24-26  Dec 24-Jan 02  Jan 10-Mar
//                                 month and date selectors (comma lists),
//                                 optionally followed by ':'
//   Mo  Mo-Fr  Fr-Mo  Mo,We,Fr    weekday selectors (comma lists; ranges wrap)
//   PH  SH                        public and school holidays: accepted, but no
//                                 holiday calendar is known, so they match no day
//   09:00-18:00,20:00-02:00       time ranges; an end at or before the start,
//                                 or past 24:00 (up to 48:00), runs into the
//                                 next day
//   ;                             a later rule replaces earlier ones on the
//                                 days it selects
//   ,  (between rules)            an additional rule: it is laid over the
//                                 earlier ones without replacing them
// Not supported (refused with a message): fallback rules "||", week
// selectors, nth weekdays "Su[1]", holiday offsets, open ends "10:00+",
// repeating times "10:00-16:00/01:30", event times (sunrise, dusk, ...).
//
// Times are minute-precise; all evaluation is in the zone's local wall time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <date/date.h>

#include "lib/result.h"

namespace quorvane::schedule {

enum class RuleState : std::uint8_t { closed, open, unknown };

inline constexpr int kMinutesPerDay = 24 * 60;
inline constexpr int kOpenEndYear = 1 << 30;  // "2024+": no last year
inline constexpr std::uint8_t kAllWeekdays = 0x7F;  // bit 0 Monday .. bit 6 Sunday

// Inclusive range of years.
struct YearRange {
  int first = 0;
  int last = 0;  // kOpenEndYear when open-ended
};

// Inclusive range of calendar days; may wrap over the new year. A day of 31
// at the end means "to the end of the month".
struct MonthDayRange {
  int start_month = 1;
  int start_day = 1;
  int end_month = 12;
  int end_day = 31;
};

// Minutes after local midnight of the selected day; start < end <= 2 days.
struct TimeSpan {
  int start = 0;
  int end = kMinutesPerDay;
};

enum class RuleJoin : std::uint8_t { normal, additional };

// One rule of a rule text: selectors, then the state it sets.
struct RuleSequence {
  RuleJoin join = RuleJoin::normal;
  std::vector<YearRange> years;           // empty: any year
  std::vector<MonthDayRange> monthdays;   // empty: any day of the year
  std::uint8_t weekdays = kAllWeekdays;   // 0 when only holidays are selected
  std::vector<TimeSpan> times;            // empty: the whole day
  RuleState state = RuleState::open;
  std::string comment;
};

class OpeningHours {
 public:
  // Parses a rule text; the error message says what was expected where.
  static lib::Result<OpeningHours> parse(std::string_view text);

  // The state at a local wall time.
  RuleState state_at(date::local_seconds t) const;

  // The local wall time at which the state next differs from the state at t,
  // searching up to the start of the year 10000; none when it never changes.
  std::optional<date::local_seconds> next_change(date::local_seconds t) const;

  const std::vector<RuleSequence>& sequences() const { return seqs_; }

 private:
  explicit OpeningHours(std::vector<RuleSequence> seqs);

  std::vector<std::uint8_t> matches(date::local_days d) const;
  date::local_days change_hint(date::local_days d) const;

  std::vector<RuleSequence> seqs_;
  int max_year_ = 0;        // the last year any year selector names
  int period_days_ = 7;     // the day pattern repeats after this many days
};

}  // namespace quorvane::schedule
