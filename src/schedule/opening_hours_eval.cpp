// Evaluation of parsed opening_hours rules in local wall time.
//
// Each day D gets a plan over two days of minutes ([0, 48h) from D's
// midnight) built from the rules that select D: a normal rule that selects D
// discards what earlier rules planned for D, an additional rule is laid over
// it. The state at minute m of day D is D's plan at m when a rule set it,
// else the plan of D-1 at 24h+m (a range running past midnight), else closed.
// An explicit "off" for D therefore also closes a range that runs into D
// from the day before, while a normal time rule for D leaves it alone.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "schedule/opening_hours.h"

namespace quorvane::schedule {
namespace {

using date::days;
using date::local_days;
using date::local_seconds;

constexpr std::uint8_t kUnset = 0;  // plan cells hold 1 + RuleState
using Plan = std::array<std::uint8_t, 2 * kMinutesPerDay>;
using DayStates = std::array<RuleState, kMinutesPerDay>;

constexpr int kGregorianCycleDays = 146097;  // 400 years, a whole number of weeks

local_days date_limit() { return local_days{date::year{10000} / 1 / 1}; }

unsigned weekday_index(local_days d) { return date::weekday{d}.iso_encoding() - 1; }

int month_day_key(int month, int day) { return month * 32 + day; }

bool monthday_matches(const MonthDayRange& r, const date::year_month_day& ymd) {
  const int key = month_day_key(static_cast<int>(static_cast<unsigned>(ymd.month())),
                                static_cast<int>(static_cast<unsigned>(ymd.day())));
  const int start = month_day_key(r.start_month, r.start_day);
  const int end = month_day_key(r.end_month, r.end_day);
  if (start <= end) return start <= key && key <= end;
  return key >= start || key <= end;  // wraps over the new year
}

bool sequence_matches(const RuleSequence& r, local_days d) {
  if ((r.weekdays & (1u << weekday_index(d))) == 0) return false;
  if (r.years.empty() && r.monthdays.empty()) return true;
  const date::year_month_day ymd{d};
  if (!r.years.empty()) {
    const int y = static_cast<int>(ymd.year());
    const bool any = std::any_of(r.years.begin(), r.years.end(),
                                 [&](const YearRange& yr) { return yr.first <= y && y <= yr.last; });
    if (!any) return false;
  }
  if (!r.monthdays.empty()) {
    const bool any = std::any_of(r.monthdays.begin(), r.monthdays.end(),
                                 [&](const MonthDayRange& md) { return monthday_matches(md, ymd); });
    if (!any) return false;
  }
  return true;
}

// The first day on or after (year, month, day) that is a real date: a day
// beyond the month's end rolls to the first of the next month.
local_days first_day_from(int year, int month, int day) {
  const date::year_month ym{date::year{year}, date::month{static_cast<unsigned>(month)}};
  const unsigned last = static_cast<unsigned>((ym / date::last).day());
  if (day <= static_cast<int>(last)) return local_days{ym / date::day{static_cast<unsigned>(day)}};
  return local_days{(ym + date::months{1}) / 1};
}

// The next day after d on which the boundary (month, day) is reached.
local_days next_boundary(local_days d, int month, int day) {
  const int y = static_cast<int>(date::year_month_day{d}.year());
  local_days b = first_day_from(y, month, day);
  if (b <= d) b = first_day_from(y + 1, month, day);
  return b;
}

// The earliest day after d on which the rule may select differently than on
// d (it may also select the same; never later than a real change).
local_days sequence_hint(const RuleSequence& r, local_days d) {
  local_days h = date_limit();
  if (!r.years.empty()) {
    const int y = static_cast<int>(date::year_month_day{d}.year());
    bool named = false;
    for (const YearRange& yr : r.years) {
      named = named || (yr.first <= y && y <= yr.last);
      for (const int b : {yr.first, yr.last == kOpenEndYear ? yr.first : yr.last + 1}) {
        if (b > y && b < 10000) h = std::min(h, local_days{date::year{b} / 1 / 1});
      }
    }
    // In a year the rule does not name it selects no day at all, whatever
    // the weekday or date, until the next named year begins.
    if (!named) return h;
  }
  if (!r.monthdays.empty()) {
    const date::year_month_day ymd{d};
    bool inside = false;
    for (const MonthDayRange& md : r.monthdays) {
      inside = inside || monthday_matches(md, ymd);
      h = std::min(h, next_boundary(d, md.start_month, md.start_day));
      h = std::min(h, next_boundary(d, md.end_month, md.end_day + 1));
    }
    // Likewise outside every date range, until one of them begins.
    if (!inside) return h;
  }
  if (r.weekdays != 0 && r.weekdays != kAllWeekdays) {
    const bool now = (r.weekdays >> weekday_index(d)) & 1u;
    for (int k = 1; k <= 7; ++k) {
      const local_days x = d + days{k};
      if (((r.weekdays >> weekday_index(x)) & 1u) != now) {
        h = std::min(h, x);
        break;
      }
    }
  }
  return h;
}

void fill(Plan& plan, int from, int to, std::uint8_t v) {
  std::memset(plan.data() + from, v, static_cast<std::size_t>(to - from));
}

void day_plan(const std::vector<RuleSequence>& seqs, const std::vector<std::uint8_t>& selected, Plan& plan) {
  fill(plan, 0, static_cast<int>(plan.size()), kUnset);
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    if (!selected[i]) continue;
    const RuleSequence& r = seqs[i];
    if (r.join == RuleJoin::normal) fill(plan, 0, static_cast<int>(plan.size()), kUnset);
    const auto v = static_cast<std::uint8_t>(1 + static_cast<int>(r.state));
    if (r.times.empty()) {
      fill(plan, 0, kMinutesPerDay, v);
    } else {
      for (const TimeSpan& t : r.times) fill(plan, t.start, t.end, v);
    }
  }
}

void day_states(const std::vector<RuleSequence>& seqs, const std::vector<std::uint8_t>& yesterday,
                const std::vector<std::uint8_t>& today, DayStates& out) {
  Plan before;
  Plan now;
  day_plan(seqs, yesterday, before);
  day_plan(seqs, today, now);
  for (int m = 0; m < kMinutesPerDay; ++m) {
    std::uint8_t v = now[m];
    if (v == kUnset) v = before[kMinutesPerDay + m];
    out[m] = v == kUnset ? RuleState::closed : static_cast<RuleState>(v - 1);
  }
}

}  // namespace

OpeningHours::OpeningHours(std::vector<RuleSequence> seqs) : seqs_(std::move(seqs)) {
  for (const RuleSequence& r : seqs_) {
    if (!r.monthdays.empty()) period_days_ = kGregorianCycleDays;
    for (const YearRange& yr : r.years) {
      max_year_ = std::max(max_year_, yr.last == kOpenEndYear ? yr.first : yr.last);
    }
  }
}

std::vector<std::uint8_t> OpeningHours::matches(local_days d) const {
  std::vector<std::uint8_t> out(seqs_.size());
  for (std::size_t i = 0; i < seqs_.size(); ++i) out[i] = sequence_matches(seqs_[i], d) ? 1 : 0;
  return out;
}

local_days OpeningHours::change_hint(local_days d) const {
  local_days h = date_limit();
  for (const RuleSequence& r : seqs_) h = std::min(h, sequence_hint(r, d));
  return h;
}

RuleState OpeningHours::state_at(local_seconds t) const {
  const local_days d = date::floor<days>(t);
  const auto minute = static_cast<int>(date::floor<std::chrono::minutes>(t - d).count());
  DayStates states;
  day_states(seqs_, matches(d - days{1}), matches(d), states);
  return states[minute];
}

std::optional<local_seconds> OpeningHours::next_change(local_seconds t) const {
  const local_days limit = date_limit();
  local_days d = date::floor<days>(t);
  if (d >= limit) return std::nullopt;
  const auto minute = static_cast<int>(date::floor<std::chrono::minutes>(t - d).count());

  DayStates states;
  std::vector<std::uint8_t> prev = matches(d);
  day_states(seqs_, matches(d - days{1}), prev, states);
  const RuleState current = states[minute];
  for (int m = minute + 1; m < kMinutesPerDay; ++m) {
    if (states[m] != current) return local_seconds{d} + std::chrono::minutes{m};
  }

  // Walk the following days; a run of days whose rules select alike (and
  // did so the day before) has one plan, so such runs are skipped whole.
  const local_days run_start = d + days{1};
  // Between two year boundaries (the first day of a named range and the day
  // after its end) every rule's year test is fixed, so what the rules select
  // repeats with the calendar's period: a state unchanged for a whole period
  // since the last boundary stays so until the next one (for ever after the
  // last boundary).
  std::vector<local_days> boundaries;
  for (const RuleSequence& r : seqs_) {
    for (const YearRange& yr : r.years) {
      for (const int b : {yr.first, yr.last == kOpenEndYear ? yr.first : yr.last + 1}) {
        if (b < 10000) boundaries.push_back(local_days{date::year{b} / 1 / 1});
      }
    }
  }
  std::sort(boundaries.begin(), boundaries.end());
  auto anchor_for = [&](local_days day) {
    local_days a = run_start;
    for (const local_days b : boundaries) {
      if (b <= day) a = std::max(a, b);
    }
    return a;
  };
  local_days anchor = anchor_for(run_start);
  // A day's states follow from what the rules select on it and on the day
  // before; the first minute that differs from `current` is remembered per
  // such pair, so a selection pattern that keeps recurring (a weekday rule
  // whose days another rule overrides) is planned once, not every week.
  constexpr std::size_t kMaxRemembered = 256;
  std::map<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>, int> first_change;
  for (d = run_start; d < limit;) {
    std::vector<std::uint8_t> cur = matches(d);
    auto key = std::make_pair(prev, cur);
    int changed_at = -1;
    if (const auto it = first_change.find(key); it != first_change.end()) {
      changed_at = it->second;
    } else {
      day_states(seqs_, prev, cur, states);
      for (int m = 0; m < kMinutesPerDay && changed_at < 0; ++m) {
        if (states[m] != current) changed_at = m;
      }
      if (first_change.size() < kMaxRemembered) first_change.emplace(std::move(key), changed_at);
    }
    if (changed_at >= 0) return local_seconds{d} + std::chrono::minutes{changed_at};
    local_days last_same = d;
    if (cur == prev) last_same = std::max(d, change_hint(d) - days{1});
    if ((last_same - anchor).count() >= period_days_) {
      const auto next = std::upper_bound(boundaries.begin(), boundaries.end(), last_same);
      if (next == boundaries.end()) return std::nullopt;
      d = *next;
      prev = matches(d - days{1});
      anchor = d;
      continue;
    }
    d = last_same + days{1};
    prev = std::move(cur);
  }
  return std::nullopt;
}

}  // namespace quorvane::schedule
