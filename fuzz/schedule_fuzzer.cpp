// Any text as an opening_hours rule, evaluated at a moment the input picks.
//
// Invariants beyond "no crash" for a rule that parses: the next change lies
// after the moment, the state there differs from the state at the moment,
// and one second before it the state is still the moment's state. Through
// a tab schedule (any zone name): the next change lies after the moment and
// the cache stays within its capacity.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "model/tab_schedule.h"
#include "schedule/opening_hours.h"
#include "schedule/schedule.h"

namespace qs = quorvane::schedule;
namespace qf = quorvane::fuzz;

namespace {

// 1970-01-01 .. 2200-01-01 in seconds.
constexpr std::int64_t kLatest = 7258118400;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::int64_t secs = in.ConsumeIntegralInRange<std::int64_t>(0, kLatest);
  const bool through_schedule = in.ConsumeBool();
  if (through_schedule) {
    quorvane::model::TabSchedule sched;
    sched.tz = in.ConsumeRandomLengthString(40);
    sched.rule = in.ConsumeRemainingBytesAsString();
    const qs::UtcInstant now{std::chrono::seconds(secs)};
    const qs::ScheduleState st = qs::schedule_state_at(sched, now);
    // Compared in seconds: changes reach the year 9999, beyond nanoseconds' range.
    const std::chrono::sys_seconds now_s{std::chrono::seconds(secs)};
    if (st.next_change) qf::check(*st.next_change > now_s, "schedule: next change not after the moment");
    (void)qs::schedule_is_open(sched, now);
    qf::check(qs::schedule_cache_size() <= qs::kScheduleCacheCapacity, "schedule cache beyond its capacity");
    return 0;
  }

  const std::string text = in.ConsumeRemainingBytesAsString();
  auto parsed = qs::OpeningHours::parse(text);
  if (!parsed.ok()) return 0;
  const qs::OpeningHours& oh = parsed.value();
  const date::local_seconds t{std::chrono::seconds(secs)};
  const qs::RuleState at = oh.state_at(t);
  const auto next = oh.next_change(t);
  if (!next) return 0;
  qf::check(*next > t, "next change not after the moment", text);
  qf::check(oh.state_at(*next) != at, "state at the next change equals the moment's", text);
  qf::check(oh.state_at(*next - std::chrono::seconds(1)) == at, "state changed before the next change", text);
  return 0;
}
