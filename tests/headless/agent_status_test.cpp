// Agent status reports and the timed agent probe over a fixture /proc tree.
#include "headless/agent_status.h"

#include <gtest/gtest.h>

#include "../agent_probe/proc_fixture.h"

namespace quorvane::headless {
namespace {

using agent_probe::ProbeClock;
using agent_probe::ProcFs;
using agent_probe::testing::ProcFixture;
using std::chrono::seconds;

// Builds a tab whose counters start at 0; kind defaults to claude, and passing nullopt leaves
// agent_kind unset, which keeps the probe away from the tab.
Tab agent_tab(const std::string& id, pid_t child, std::optional<std::string> kind = std::string("claude")) {
  Tab t;
  t.id = daemon_state::make_shared_text(id);
  t.name = daemon_state::make_shared_text(id);
  t.child_pid = child;
  t.viewers = std::make_shared<std::atomic<std::uint64_t>>(0);
  t.output_end = std::make_shared<std::atomic<std::uint64_t>>(0);
  if (kind) t.agent_kind = daemon_state::make_shared_text(*kind);
  return t;
}

daemon_state::StatusReport report(const std::string& id, std::uint8_t state,
                                  std::optional<std::string> label = std::nullopt) {
  daemon_state::StatusReport r;
  r.tab_id = id;
  r.state = state;
  r.label = std::move(label);
  return r;
}

// Base instant for every test; later times are offsets from it.
const Instant kT0{seconds(100000)};

TEST(StatusReports, SetStateAndOptionalMembers) {
  std::vector<Tab> tabs;
  tabs.push_back(agent_tab("a", -1, std::nullopt));
  daemon_state::StatusReport r = report("a", kAgentThinking, "Reading files");
  r.session_id = "sess-1";
  r.agent_kind = "claude";
  r.plan_mode = true;
  r.daemon = true;
  // The report for tab missing matches no tab and is dropped without affecting tab a.
  apply_status_reports(tabs, {r, report("missing", kAgentError)}, kT0);
  // The status takes its state and label from the report and its since from the now passed in.
  const Tab& t = tabs[0];
  ASSERT_TRUE(t.agent_status.has_value());
  EXPECT_EQ(t.agent_status->label, "Reading files");
  EXPECT_EQ(t.agent_status->state, kAgentThinking);
  EXPECT_EQ(t.agent_status->since, kT0);
  EXPECT_EQ(**t.agent_session_id, "sess-1");
  EXPECT_EQ(**t.agent_kind, "claude");
  EXPECT_EQ(t.agent_plan_mode, true);
  EXPECT_TRUE(t.agent_daemon);

  // Absent members leave the tab's values; a label-less report has none.
  apply_status_reports(tabs, {report("a", kAgentWaiting)}, kT0 + seconds(1));
  EXPECT_EQ(t.agent_status->label, std::nullopt);
  EXPECT_EQ(t.agent_status->state, kAgentWaiting);
  EXPECT_EQ(**t.agent_session_id, "sess-1");
  EXPECT_EQ(t.agent_plan_mode, true);
}

TEST(StatusReports, ClearKeepsDaemonFlagAndPid) {
  std::vector<Tab> tabs;
  tabs.push_back(agent_tab("a", -1));
  tabs[0].agent_session_id = daemon_state::make_shared_text("s");
  tabs[0].agent_plan_mode = false;
  tabs[0].agent_daemon = true;
  tabs[0].agent_pid = 42;
  tabs[0].agent_status = daemon_state::AgentStatus{std::string("x"), kT0, kAgentThinking};
  // The kClearAgentLabel label clears the status, session id, kind and plan mode instead of being
  // stored as a label; the daemon flag and agent pid stay.
  apply_status_reports(tabs, {report("a", kAgentWaiting, std::string(kClearAgentLabel))}, kT0);
  const Tab& t = tabs[0];
  EXPECT_FALSE(t.agent_status || t.agent_session_id || t.agent_kind || t.agent_plan_mode);
  EXPECT_TRUE(t.agent_daemon);
  EXPECT_EQ(t.agent_pid, 42u);
}

TEST(StatusReports, InvalidSessionIdIsDroppedWithAWarning) {
  std::vector<Tab> tabs;
  tabs.push_back(agent_tab("a", -1));
  tabs[0].agent_session_id = daemon_state::make_shared_text("good");
  std::vector<std::string> warnings;
  // The sink collects only warning-level messages.
  LogSink sink = [&](LogLevel level, std::string_view, const std::string& msg) {
    if (level == LogLevel::Warn) warnings.push_back(msg);
  };
  daemon_state::StatusReport r = report("a", kAgentWaiting);
  // A session id that fails validation is not stored: the old id stays, the state still applies,
  // and one warning names the tab.
  r.session_id = "x; rm -rf ~";
  apply_status_reports(tabs, {r}, kT0, sink);
  EXPECT_EQ(**tabs[0].agent_session_id, "good");
  EXPECT_TRUE(tabs[0].agent_status.has_value());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "agent status: ignoring invalid session id for tab a");
}

class AgentPass : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tab "a": bash 100 -> claude 101 -> make 102.
    fx_.process(100, "bash", 'S', "101");
    fx_.process(101, "claude", 'S', "102");
    fx_.process(102, "make", 'S');
    tabs_.push_back(agent_tab("a", 100));
  }
  // The fixture's clock carries state from pass to pass; after the first pass it reports primed.
  void pass(Instant now) { run_agent_pass(tabs_, now, clock_, proc_); }

  ProcFixture fx_;
  ProcFs proc_{fx_.root()};
  ProbeClock clock_;
  std::vector<Tab> tabs_;
};

TEST_F(AgentPass, FirstPassIsFullFindsTheAgentAndPrimes) {
  // The first pass probes every tab that has a kind, finds the claude process below the tab's
  // child and records the output position it probed up to.
  tabs_[0].output_end->store(77);
  pass(kT0);
  EXPECT_TRUE(clock_.primed());
  EXPECT_EQ(tabs_[0].agent_pid, 101u);
  EXPECT_EQ(tabs_[0].probe_output_end, 77u);
}

TEST_F(AgentPass, TabWithoutKindIsNeverProbed) {
  // Tab b shares the same process tree but has no kind, so the pass leaves its pid and output mark
  // untouched.
  tabs_.push_back(agent_tab("b", 100, std::nullopt));
  tabs_[1].output_end->store(5);
  pass(kT0);
  EXPECT_EQ(tabs_[1].agent_pid, std::nullopt);
  EXPECT_EQ(tabs_[1].probe_output_end, 0u);
}

TEST_F(AgentPass, ExitedAgentIsForgotten) {
  pass(kT0);
  ASSERT_EQ(tabs_[0].agent_pid, 101u);
  tabs_[0].agent_session_id = daemon_state::make_shared_text("s");
  tabs_[0].agent_status = daemon_state::AgentStatus{std::nullopt, kT0, kAgentWaiting};
  fx_.process(100, "bash", 'S', "");  // the agent exited
  tabs_[0].output_end->store(10);     // output since the last probe
  // The pass at 2 s is due and sees new output, so the agent's pid, status, session id and kind
  // are all cleared.
  pass(kT0 + seconds(2));
  const Tab& t = tabs_[0];
  EXPECT_FALSE(t.agent_pid || t.agent_status || t.agent_session_id || t.agent_kind);
}

TEST_F(AgentPass, QuietTabsAreProbedOnlyInFullPasses) {
  pass(kT0);
  fx_.process(100, "bash", 'S', "");
  // A waiting status with no output since the last probe makes the tab quiet.
  tabs_[0].agent_status = daemon_state::AgentStatus{std::nullopt, kT0, kAgentWaiting};
  pass(kT0 + seconds(2));  // waiting, no new output: not probed
  EXPECT_EQ(tabs_[0].agent_pid, 101u);
  pass(kT0 + seconds(30));  // full pass
  EXPECT_EQ(tabs_[0].agent_pid, std::nullopt);
  EXPECT_EQ(tabs_[0].agent_kind, std::nullopt);
}

TEST_F(AgentPass, NotDueWithinTwoSeconds) {
  pass(kT0);
  fx_.process(100, "bash", 'S', "");
  tabs_[0].output_end->store(3);
  // At 1999 ms the 2-second interval has not passed, so new output alone does not bring a probe.
  pass(kT0 + std::chrono::milliseconds(1999));
  EXPECT_EQ(tabs_[0].agent_pid, 101u);
}

TEST_F(AgentPass, WaitingStatusLapsesAfter121SecondsKindStays) {
  pass(kT0);
  apply_status_reports(tabs_, {report("a", kAgentWaiting)}, kT0);
  // With no busy descendant a waiting status lasts 120 s: it is kept at 119 s and gone at 121 s,
  // while the kind found by the probe stays.
  pass(kT0 + seconds(119));
  EXPECT_TRUE(tabs_[0].agent_status.has_value());
  pass(kT0 + seconds(121));
  EXPECT_FALSE(tabs_[0].agent_status.has_value());
  EXPECT_EQ(**tabs_[0].agent_kind, "claude");
}

TEST_F(AgentPass, BusyDescendantKeepsThinkingFresh) {
  pass(kT0);
  apply_status_reports(tabs_, {report("a", kAgentThinking)}, kT0);
  // State R marks the make child as running; each pass that sees it moves since up to the pass
  // time.
  fx_.process(102, "cc1", 'R');
  for (int s = 2; s <= 300; s += 2) pass(kT0 + seconds(s));
  ASSERT_TRUE(tabs_[0].agent_status.has_value());
  EXPECT_EQ(tabs_[0].agent_status->state, kAgentThinking);
  EXPECT_EQ(tabs_[0].agent_status->since, kT0 + seconds(300));
  // The tools finish: the status lapses 121 s after the last busy pass.
  fx_.process(102, "cc1", 'S');
  // At 420 s the last refresh, at 300 s, is 120 s old and the status remains; at 422 s it is 122 s
  // old and lapses.
  pass(kT0 + seconds(420));
  EXPECT_TRUE(tabs_[0].agent_status.has_value());
  pass(kT0 + seconds(422));
  EXPECT_FALSE(tabs_[0].agent_status.has_value());
}

TEST_F(AgentPass, UnreviewedWhileThinkingUnwatched) {
  // unreviewed is set only while the tab is thinking and has no viewers, and cleared whenever
  // viewers are present; a waiting tab without viewers keeps whatever it had.
  apply_status_reports(tabs_, {report("a", kAgentThinking)}, kT0);
  tabs_[0].viewers->store(1);
  pass(kT0);
  EXPECT_FALSE(tabs_[0].unreviewed);
  tabs_[0].viewers->store(0);
  pass(kT0 + seconds(2));
  EXPECT_TRUE(tabs_[0].unreviewed);
  // Waiting, unwatched: left as it is.
  apply_status_reports(tabs_, {report("a", kAgentWaiting)}, kT0 + seconds(3));
  pass(kT0 + seconds(4));
  EXPECT_TRUE(tabs_[0].unreviewed);
  tabs_[0].viewers->store(2);
  pass(kT0 + seconds(6));
  EXPECT_FALSE(tabs_[0].unreviewed);
}

}  // namespace
}  // namespace quorvane::headless
