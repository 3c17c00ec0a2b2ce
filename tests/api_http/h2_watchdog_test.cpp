// The HTTP/2 connection's clocks as the watchdog reads them, and the drain
// of a refused body.
#include "api_http/h2_watchdog.h"

#include <gtest/gtest.h>

#include "api_http/refusal_drain.h"

namespace quorvane::api_http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Traced through the cases, the 30 s bound covers idling and a stream's wait for its head (30 s
// idle ends the session, a head begun 10 s ago leaves 20 s), and the 20 s bound covers write
// progress (a write that moved 5 s ago leaves 15 s).
const H2WatchLimits kLimits{30s, 20s};

struct WatchCase {
  const char* name;
  H2ConnectionClocks connection;
  std::vector<H2StreamClocks> streams;
  bool cut;
  bool end_session;
  std::vector<std::pair<std::int32_t, H2StreamStep>> steps;
  Clock::duration next;  // from now; max: none
};

TEST(H2Watchdog, EachClockEndsWhatItBounds) {
  const Clock::time_point now = Clock::now();
  const auto at = [now](Clock::duration ago) { return now - ago; };
  // With no deadline pending the verdict's `next` is the clock's maximum, so `v.next - now` equals
  // this span.
  const Clock::duration none = Clock::time_point::max() - now;
  H2ConnectionClocks busy;
  busy.in_flight = 1;
  busy.idle_since = at(1h);
  H2ConnectionClocks idle_now = busy;
  idle_now.in_flight = 0;
  idle_now.idle_since = now;
  H2ConnectionClocks idle_long = idle_now;
  idle_long.idle_since = at(30s);
  H2ConnectionClocks stalled_write = busy;
  stalled_write.write_progress = at(20s);
  H2ConnectionClocks moving_write = busy;
  moving_write.write_progress = at(5s);
  H2ConnectionClocks closing = busy;
  closing.closing = true;
  closing.in_flight = 0;
  closing.idle_since = at(1h);

  // In these stream clocks, the bool false marks a head still due. The 4th value is when a drain
  // ends and the 5th is the reply's last progress; `{}` leaves a clock unset.
  const H2StreamClocks head_late{1, false, at(30s), {}, {}};
  const H2StreamClocks head_coming{1, false, at(10s), {}, {}};
  const H2StreamClocks reply_stalled{3, true, at(1h), {}, at(20s)};
  const H2StreamClocks reply_moving{5, true, at(1h), {}, at(15s)};
  // A drain ending at `now` is over and yields EndDrain, while one ending at `now + 3s` makes 3 s
  // the next wake-up.
  const H2StreamClocks drain_over{7, true, at(1h), now, {}};
  const H2StreamClocks drain_on{9, true, at(1h), now + 3s, {}};
  const H2StreamClocks drain_over_reply_stalled{11, true, at(1h), at(1s), at(25s)};

  // Several steps for one stream keep their order: for stream 11 EndDrain comes before
  // ResetStalled, and nothing is left to wake for afterwards.
  const WatchCase cases[] = {
      {"nothing runs", busy, {}, false, false, {}, none},
      {"idle for the limit", idle_long, {}, false, true, {}, none},
      {"idle since now", idle_now, {}, false, false, {}, 30s},
      {"a write without progress", stalled_write, {reply_stalled}, true, false, {}, none},
      {"a write that moves", moving_write, {}, false, false, {}, 15s},
      {"closing: only the write is watched", closing, {head_late, reply_stalled}, false, false, {}, none},
      {"a head overdue", busy, {head_late, reply_moving}, false, true, {}, 5s},
      {"a head on its way", busy, {head_coming}, false, false, {}, 20s},
      {"a stalled reply and one that moves", busy, {reply_stalled, reply_moving}, false, false,
       {{3, H2StreamStep::ResetStalled}}, 5s},
      {"a drain over and one going on", busy, {drain_over, drain_on}, false, false,
       {{7, H2StreamStep::EndDrain}}, 3s},
      {"a drain over on a stalled reply", busy, {drain_over_reply_stalled}, false, false,
       {{11, H2StreamStep::EndDrain}, {11, H2StreamStep::ResetStalled}}, none},
      {"streams in flight keep an idle clock still", busy, {reply_moving}, false, false, {}, 5s},
  };
  for (const WatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    const H2WatchVerdict v = watch_h2(c.connection, c.streams, kLimits, now);
    EXPECT_EQ(v.cut, c.cut);
    EXPECT_EQ(v.end_session, c.end_session);
    EXPECT_EQ(v.steps, c.steps);
    // A verdict that cuts or ends the session has its `next` unchecked, so the 5 s given for "a
    // head overdue" is not asserted.
    if (!c.cut && !c.end_session) {
      EXPECT_EQ(v.next - now, c.next);
    }
  }
}

TEST(RefusalDrain, EndsAtItsBytesItsIdleTimeOrTheBodyDeadline) {
  const Clock::time_point start = Clock::now();
  RefusalDrain drain;
  // Before `begin` there is no drain, so nothing is there to finish.
  EXPECT_FALSE(drain.finish());
  drain.begin(start);
  EXPECT_TRUE(drain.active());
  // Idle from its start; never past the body's deadline.
  EXPECT_EQ(drain.ends_at(start + 1h), start + kRefusedBodyDrainIdle);
  // The drain's end is the earlier of its idle limit and the deadline passed in.
  EXPECT_EQ(drain.ends_at(start + 1s), start + 1s);
  // Each byte moves the idle clock on; past its most it is over.
  EXPECT_FALSE(drain.absorb(kRefusedBodyDrainBytes, start + 2s));
  EXPECT_EQ(drain.ends_at(start + 1h), start + 2s + kRefusedBodyDrainIdle);
  EXPECT_TRUE(drain.absorb(1, start + 3s));
  EXPECT_TRUE(drain.finish());
  EXPECT_FALSE(drain.active());
  // Finishing reports true once; a second call finds no active drain.
  EXPECT_FALSE(drain.finish());
}

}  // namespace
}  // namespace quorvane::api_http
