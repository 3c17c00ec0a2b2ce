// Schedules evaluated in IANA zones at fixed instants.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include <date/date.h>

#include "schedule/schedule.h"
#include "test_time.h"

namespace quorvane::schedule {
namespace {

using testing::utc;
using testing::utc_s;

model::TabSchedule sched(std::string rule, std::string tz) { return model::TabSchedule{std::move(rule), std::move(tz)}; }

// Runs f on a fresh thread, so the per-thread stores start empty.
template <class F>
void on_fresh_thread(F f) {
  std::thread t(f);
  t.join();
}

TEST(Schedule, ParisWorkdayInWinter) {
  on_fresh_thread([] {
    const auto s = sched("Mo-Fr 09:00-18:00", "Europe/Paris");
    // Wednesday 2026-01-14, 08:59 UTC is 09:59 in Paris.
    const ScheduleState st = schedule_state_at(s, utc(2026, 1, 14, 8, 59));
    EXPECT_TRUE(st.open);
    EXPECT_EQ(st.next_change, utc_s(2026, 1, 14, 17, 0));
    // Still served from the cache just before the change.
    EXPECT_EQ(schedule_state_at(s, utc(2026, 1, 14, 16, 59, 59) + std::chrono::nanoseconds{999'999'999}), st);
    // At 17:00:00 UTC exactly the entry is stale: recomputed as closed.
    const ScheduleState later = schedule_state_at(s, utc(2026, 1, 14, 17, 0));
    EXPECT_FALSE(later.open);
    EXPECT_EQ(later.next_change, utc_s(2026, 1, 15, 8, 0));
    EXPECT_EQ(schedule_cache_size(), 1u);
  });
}

TEST(Schedule, AlwaysOpenNeverChanges) {
  on_fresh_thread([] {
    for (const char* tz : {"UTC", "Europe/Berlin", "America/New_York", "Asia/Kolkata", "Pacific/Chatham"}) {
      const ScheduleState st = schedule_state_at(sched("24/7", tz), utc(2026, 3, 29, 1, 0));
      EXPECT_TRUE(st.open) << tz;
      EXPECT_EQ(st.next_change, std::nullopt) << tz;
      // Cached for the life of the thread: any later instant gets the entry.
      EXPECT_EQ(schedule_state_at(sched("24/7", tz), utc(2099, 1, 1, 0, 0)), st) << tz;
    }
    EXPECT_EQ(schedule_cache_size(), 5u);
  });
}

struct DstCase {
  const char* rule;
  const char* tz;
  std::chrono::sys_time<std::chrono::nanoseconds> at;
  bool open;
  std::optional<std::chrono::sys_seconds> next;
};

TEST(Schedule, DaylightSavingChanges) {
  for (const DstCase& c : {
           // Berlin: 2026-03-29 02:00 CET -> 03:00 CEST (01:00 UTC);
           //         2026-10-25 03:00 CEST -> 02:00 CET (01:00 UTC).
           DstCase{"Mo-Fr 09:00-18:00", "Europe/Berlin", utc(2026, 3, 27, 7, 59), false, utc_s(2026, 3, 27, 8, 0)},
           DstCase{"Mo-Fr 09:00-18:00", "Europe/Berlin", utc(2026, 3, 27, 17, 30), false, utc_s(2026, 3, 30, 7, 0)},
           DstCase{"Mo-Fr 09:00-18:00", "Europe/Berlin", utc(2026, 3, 30, 7, 0), true, utc_s(2026, 3, 30, 16, 0)},
           DstCase{"Mo-Fr 09:00-18:00", "Europe/Berlin", utc(2026, 10, 23, 16, 0), false, utc_s(2026, 10, 26, 8, 0)},
           // 02:00-03:00 occurs twice on 2026-10-25: the rule opens at each
           // 02:30 and closes when the clocks go back to 02:00.
           DstCase{"Su 02:30-04:00", "Europe/Berlin", utc(2026, 10, 25, 0, 0), false, utc_s(2026, 10, 25, 0, 30)},
           DstCase{"Su 02:30-04:00", "Europe/Berlin", utc(2026, 10, 25, 0, 30), true, utc_s(2026, 10, 25, 1, 0)},
           DstCase{"Su 02:30-04:00", "Europe/Berlin", utc(2026, 10, 25, 1, 0), false, utc_s(2026, 10, 25, 1, 30)},
           DstCase{"Su 02:30-04:00", "Europe/Berlin", utc(2026, 10, 25, 1, 15), false, utc_s(2026, 10, 25, 1, 30)},
           DstCase{"Su 02:30-04:00", "Europe/Berlin", utc(2026, 10, 25, 1, 30), true, utc_s(2026, 10, 25, 3, 0)},
           // A change in the first pass of the repeated hour is the earlier instant.
           DstCase{"Su 00:00-02:15", "Europe/Berlin", utc(2026, 10, 24, 23, 0), true, utc_s(2026, 10, 25, 0, 15)},
           // 02:30 does not occur on 2026-03-29: the state changes when the clocks jump.
           DstCase{"Su 02:30-04:00", "Europe/Berlin", utc(2026, 3, 29, 0, 30), false, utc_s(2026, 3, 29, 1, 0)},
           DstCase{"Su 02:30-04:00", "Europe/Berlin", utc(2026, 3, 29, 1, 0), true, utc_s(2026, 3, 29, 2, 0)},
           // New York: 2026-03-08 02:00 EST -> 03:00 EDT (07:00 UTC);
           //           2026-11-01 02:00 EDT -> 01:00 EST (06:00 UTC).
           DstCase{"Mo-Fr 09:00-17:00", "America/New_York", utc(2026, 3, 6, 22, 0), false, utc_s(2026, 3, 9, 13, 0)},
           DstCase{"Mo-Fr 09:00-17:00", "America/New_York", utc(2026, 3, 9, 13, 0), true, utc_s(2026, 3, 9, 21, 0)},
           DstCase{"Mo-Fr 09:00-17:00", "America/New_York", utc(2026, 10, 30, 21, 0), false, utc_s(2026, 11, 2, 14, 0)},
           // Saturday 22:00 EDT to Sunday 02:00 EST spans five hours.
           DstCase{"22:00-02:00", "America/New_York", utc(2026, 11, 1, 2, 0), true, utc_s(2026, 11, 1, 7, 0)},
           DstCase{"22:00-02:00", "America/New_York", utc(2026, 11, 1, 5, 30), true, utc_s(2026, 11, 1, 7, 0)},
       }) {
    on_fresh_thread([&] {
      const auto s = sched(c.rule, c.tz);
      EXPECT_EQ(schedule_is_open(s, c.at), c.open) << c.rule << " " << c.tz << " " << date::format("%F %T", c.at);
      EXPECT_EQ(schedule_next_change(s, c.at), c.next) << c.rule << " " << c.tz << " " << date::format("%F %T", c.at);
      EXPECT_EQ(schedule_state_at(s, c.at), (ScheduleState{c.next, c.open}));
    });
  }
}

TEST(Schedule, UnknownZoneEvaluatesInUtc) {
  on_fresh_thread([] {
    // 08:30 UTC on a Wednesday: closed in UTC (it would be open in Paris).
    const ScheduleState st = schedule_state_at(sched("Mo-Fr 09:00-18:00", "Nowhere/City"), utc(2026, 1, 14, 8, 30));
    EXPECT_FALSE(st.open);
    EXPECT_EQ(st.next_change, utc_s(2026, 1, 14, 9, 0));
    EXPECT_FALSE(schedule_is_open(sched("Mo-Fr 09:00-18:00", "utc"), utc(2026, 1, 14, 8, 30)));
  });
}

TEST(Schedule, UnparsableRuleIsOpenWithoutChange) {
  on_fresh_thread([] {
    const ScheduleState st = schedule_state_at(sched("xyz!!", "UTC"), utc(2026, 1, 14, 8, 30));
    EXPECT_TRUE(st.open);
    EXPECT_EQ(st.next_change, std::nullopt);
    EXPECT_EQ(parsed_rule("xyz!!"), nullptr);
  });
}

TEST(Schedule, UnknownStateIsNotOpen) {
  on_fresh_thread([] {
    const ScheduleState st = schedule_state_at(sched("Mo-Fr 09:00-18:00 unknown", "UTC"), utc(2026, 1, 14, 10, 0));
    EXPECT_FALSE(st.open);
    EXPECT_EQ(st.next_change, utc_s(2026, 1, 14, 18, 0));
  });
}

TEST(Schedule, ParsedRulesAreSharedPerThread) {
  on_fresh_thread([] {
    const auto a = parsed_rule("Mo-Fr 09:00-18:00");
    const auto b = parsed_rule("Mo-Fr 09:00-18:00");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a.get(), b.get());
    std::shared_ptr<const OpeningHours> other;
    on_fresh_thread([&] { other = parsed_rule("Mo-Fr 09:00-18:00"); });
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other.get(), a.get());
  });
}

TEST(Schedule, SixtyFifthScheduleEmptiesTheCache) {
  on_fresh_thread([] {
    const auto at = utc(2026, 1, 14, 12, 0);
    for (int i = 0; i < 64; ++i) {
      (void)schedule_state_at(sched("Mo-Fr 09:00-" + std::to_string(13 + i / 60) + ":" +
                                        (i % 60 < 10 ? "0" : "") + std::to_string(i % 60),
                                    "UTC"),
                              at);
    }
    EXPECT_EQ(schedule_cache_size(), 64u);
    // A known schedule is updated in place, not added.
    (void)schedule_state_at(sched("Mo-Fr 09:00-13:00", "UTC"), utc(2026, 1, 14, 13, 0));
    EXPECT_EQ(schedule_cache_size(), 64u);
    // Same rule, other zone: a distinct schedule.
    (void)schedule_state_at(sched("Mo-Fr 09:00-13:00", "Europe/Berlin"), at);
    EXPECT_EQ(schedule_cache_size(), 1u);
  });
}

TEST(Schedule, CacheKeysAreExactTexts) {
  on_fresh_thread([] {
    const auto at = utc(2026, 1, 14, 12, 0);
    (void)schedule_state_at(sched("24/7", "UTC"), at);
    (void)schedule_state_at(sched(" 24/7", "UTC"), at);
    (void)schedule_state_at(sched("24/7", " UTC"), at);
    EXPECT_EQ(schedule_cache_size(), 3u);
  });
}

}  // namespace
}  // namespace quorvane::schedule
