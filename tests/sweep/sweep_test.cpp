/*
 * Tests the fleet sweep in three ways. A scripted environment checks the loop's waits, logs and
 * stop. The summary line of a pass is checked on its own. A real pass reads preferences from a
 * temporary config home and writes tasks to a board file under a temporary state home. The loop
 * tests script each load, pass and throw by index, so any call beyond the scripted ones throws
 * std::out_of_range and fails the test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "../lib/lib_test_support.h"
#include "fleet/board.h"
#include "sweep/sweep.h"

namespace quorvane::sweep {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Scripted SweepEnv: each load returns the next entry of minutes, and each pass returns the next
// slot of passes unless the same slot of throws is set. Sleeps and log lines are recorded for
// comparison.
struct FakeLoop {
  std::vector<std::uint32_t> minutes;  // what each load returns, in order
  std::vector<SweepSummary> passes;    // pass results; an empty slot throws
  std::vector<bool> throws;
  std::vector<seconds> sleeps;
  std::vector<std::string> log;
  std::size_t loads = 0, runs = 0;

  SweepEnv env() {
    SweepEnv e;
    e.load = [this] {
      model::Preferences p;
      p.fleet_sweep_minutes = minutes.at(loads++);
      return p;
    };
    e.sleep = [this](seconds s) { sleeps.push_back(s); };
    e.pass = [this] {
      const std::size_t i = runs++;
      if (throws.at(i)) throw std::runtime_error("boom");
      return passes.at(i);
    };
    e.log = [this](lib::LogLevel level, std::string line) {
      // Each line is kept as "E " or "I " plus its text, so the expected log also checks the
      // level.
      log.push_back((level == lib::LogLevel::Error ? "E " : "I ") + line);
    };
    return e;
  }
};

TEST(SweepLoop, WaitsPassesLogsAndStops) {
  SweepSummary quiet;
  quiet.gossiped = 2;
  SweepSummary busy;
  busy.announced = 1;
  busy.gossip_errors = {"lab: refused"};
  FakeLoop f;
  f.minutes = {10, 1, 3, 0};
  f.passes = {quiet, {}, busy};
  f.throws = {false, true, false};
  // The calls run as follows: wait 120 s, load 10, and a quiet pass that logs nothing; wait 600 s,
  // load 1, and a pass that throws, logged as an error while the loop goes on; wait 60 s, load 3,
  // and the busy pass; wait 180 s, then load 0 stops.
  sweep_loop(seconds(600), f.env());
  EXPECT_EQ(f.sleeps, (std::vector<seconds>{seconds(120), seconds(600), seconds(60), seconds(180)}));
  EXPECT_EQ(f.log, (std::vector<std::string>{"E fleet sweep: panicked; continuing at the next tick",
                                             "I fleet sweep: announced 1, error: lab: refused",
                                             "I fleet sweep: disabled in preferences, stopping"}));
  FakeLoop one;
  one.minutes = {0};
  // Given 60 s, the only wait is 60 s, and a first load of 0 stops before any pass, which the
  // empty passes and throws would make fail.
  sweep_loop(seconds(60), one.env());
  EXPECT_EQ(one.sleeps, (std::vector<seconds>{seconds(60)}));
}

TEST(SweepSummaryLine, Parts) {
  SweepSummary s;
  // An empty summary still names the announced count. The gossiped count appears once it is
  // nonzero, followed by each error and then each gossip error, each after "error: ".
  EXPECT_EQ(gossip_summary(s), "announced 0");
  s.announced = 2;
  s.gossiped = 1;
  s.errors = {"a: exited 3: x", "b"};
  s.gossip_errors = {"lab: down"};
  EXPECT_EQ(gossip_summary(s), "announced 2, gossiped 1 peer(s), error: a: exited 3: x, error: b, error: lab: down");
}

class SweepPass : public ::testing::Test {
 protected:
  // Points the board at a file under the temporary directory and clears the override after each
  // test, so passes write to that board.
  void SetUp() override { fleet::set_blackboard_path_override(dir_.path() / "state" / "quorvane" / "blackboard.jsonl"); }
  void TearDown() override { fleet::set_blackboard_path_override(std::nullopt); }
  void prefs(const std::string& json) {
    fs::create_directories(dir_.path() / "config" / "quorvane");
    std::ofstream(dir_.path() / "config" / "quorvane" / "preferences.json") << json;
  }
  lib::testing::TempDir dir_;
  lib::testing::ScopedEnv env_;
};

TEST_F(SweepPass, SourcesReportCooldownAndGossip) {
  env_.set("XDG_CONFIG_HOME", (dir_.path() / "config").string());
  env_.set("XDG_STATE_HOME", (dir_.path() / "state").string());
  const fs::path lcov = dir_.path() / "lcov.info";
  // A coverage report for one file with 50 of 200 lines hit; the pass turns it into the tasks
  // cov:a.js and audit:a.js.
  std::ofstream(lcov) << "SF:/repo/a.js\nLF:200\nLH:50\nend_of_record\n";
  // Two shell sources: one prints a tab-separated task and one fails with output on stderr. The
  // report is rooted at /repo, gossip goes to port 1 on loopback, and the cooldown is zero.
  prefs(R"({"fleet_sweep_minutes":1,"fleet_sweep_sources":["printf 'sw1\\tSweep task\\n'","echo bad >&2; exit 3"],)"
        R"("fleet_sweep_lcov":")" + lcov.string() + R"(","fleet_sweep_root":"/repo","fleet_sweep_gossip":true,)"
        R"("fleet_sweep_cooldown_days":0,"remote_endpoints":[{"id":"e","label":"lab",)"
        R"("url":"http://127.0.0.1:1","token":"","cert_sha256":""}]})");
  SweepSummary s = sweep_once();
  EXPECT_EQ(s.announced, 3u);  // sw1, cov:a.js, audit:a.js
  // A failing source is reported as its command, its exit status and its stderr.
  EXPECT_EQ(s.errors, (std::vector<std::string>{"echo bad >&2; exit 3: exited 3: bad"}));
  ASSERT_EQ(s.gossip_errors.size(), 1u);
  // Only the endpoint's label as a prefix is checked, since the rest comes from the failed
  // connection.
  EXPECT_TRUE(s.gossip_errors[0].starts_with("lab: ")) << s.gossip_errors[0];
  const auto board = fleet::read_board();
  ASSERT_EQ(board.size(), 3u);
  EXPECT_EQ(board[0].task, "sw1");
  EXPECT_EQ(board[0].from, "sweep");
  EXPECT_EQ(board[1].task, "cov:a.js");
  EXPECT_EQ(board[2].task, "audit:a.js");

  // Open tasks are not announced again; an empty report path is no source.
  prefs(R"({"fleet_sweep_minutes":1,"fleet_sweep_sources":["printf 'sw1\\n'"],"fleet_sweep_lcov":""})");
  s = sweep_once();
  EXPECT_EQ(s.announced, 0u);
  EXPECT_TRUE(s.errors.empty());
  // A report path that does not exist is an error naming the path and the OS error.
  prefs(R"({"fleet_sweep_lcov":")" + (dir_.path() / "none").string() + R"("})");
  s = sweep_once();
  EXPECT_EQ(s.errors, (std::vector<std::string>{(dir_.path() / "none").string() +
                                                ": No such file or directory (os error 2)"}));
}

}  // namespace
}  // namespace quorvane::sweep
