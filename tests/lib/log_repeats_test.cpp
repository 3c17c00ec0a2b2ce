#include "lib/log_repeats.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/log.h"
#include "lib_test_support.h"

namespace quorvane::lib {
namespace {

using namespace std::chrono_literals;
using Clock = RepeatLog::Clock;

struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
  RepeatLog::Emit emit() {
    return [this](std::string_view l) {
      std::lock_guard lock(mutex);
      lines.emplace_back(l);
    };
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

TEST(RepeatLog, AFloodGivesOneLineAndOneCountPerInterval) {
  Lines out;
  RepeatLog log(10s, out.emit());
  const Clock::time_point t0{};
  for (int i = 0; i < 4000; ++i) log.note("401", "refused " + std::to_string(i), t0 + std::chrono::microseconds(i));
  // Another kind is not folded into the first.
  log.note("400", "bad path", t0 + 1ms);
  EXPECT_EQ(out.copy(), (std::vector<std::string>{"refused 0", "bad path"}));

  // Before the interval ends nothing more is logged.
  log.flush(t0 + 9s);
  EXPECT_EQ(out.copy().size(), 2u);
  log.flush(t0 + 10s);
  EXPECT_EQ(out.copy(), (std::vector<std::string>{"refused 0", "bad path",
                                                  "refused 3999 (3999 like this in the last 10 s)"}));

  // After the interval the next refusal is logged at once again.
  log.note("401", "refused again", t0 + 11s);
  log.flush(t0 + 30s);
  EXPECT_EQ(out.copy().back(), "refused again");
  EXPECT_EQ(out.copy().size(), 4u);
}

TEST(RepeatLog, AnEndedIntervalIsCountedWhenTheNextRefusalComes) {
  Lines out;
  RepeatLog log(10s, out.emit());
  const Clock::time_point t0{};
  log.note("401", "a", t0);
  log.note("401", "b", t0 + 1s);
  log.note("401", "c", t0 + 12s);
  EXPECT_EQ(out.copy(), (std::vector<std::string>{"a", "b (1 like this in the last 10 s)", "c"}));
}

TEST(RepeatLog, TheBackgroundFlushLogsTheLastCount) {
  Lines out;
  RepeatLog log(1s, out.emit());
  log.flush_in_background();
  log.note("401", "first");
  log.note("401", "second");
  const auto deadline = Clock::now() + 30s;
  while (out.copy().size() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(out.copy(), (std::vector<std::string>{"first", "second (1 like this in the last 1 s)"}));
}

// The process's log of refusals: a flood of one target and kind gives one
// record, under the caller's target and with the caller's line, while
// another kind or another target is logged at once.
TEST(WarnRepeated, AFloodOfRefusalsGivesOneRecordUnderItsTarget) {
  static const testing::TempDir dir;
  ::setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
  ::unsetenv("QUORVANE_LOG");
  install_daemon_logger();
  const auto count = [](std::string_view target, std::string_view msg) {
    std::size_t n = 0;
    for (const LogEntry& e : log_ring_tail(500)) n += e.level == "WARN" && e.target == target && e.msg == msg;
    return n;
  };
  for (int i = 0; i < 1000; ++i) warn_repeated("quorvane::test::a", "full", "refused: full");
  warn_repeated("quorvane::test::a", "other", "refused: other");
  warn_repeated("quorvane::test::b", "full", "refused: full");
  EXPECT_EQ(count("quorvane::test::a", "refused: full"), 1u);
  EXPECT_EQ(count("quorvane::test::a", "refused: other"), 1u);
  EXPECT_EQ(count("quorvane::test::b", "refused: full"), 1u);
}

}  // namespace
}  // namespace quorvane::lib
