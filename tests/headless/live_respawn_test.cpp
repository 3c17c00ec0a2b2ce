// A live /bin/sh tab respawned in place by a queued net request: same id,
// name and position, a new shell, the old text shown, its settings kept.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "headless/request_step.h"
#include "headless/tab_spawn.h"
#include "tab_jobs_support.h"
#include "term_export/export_text.h"

namespace qh = quorvane::headless;

namespace {

// Reads the terminal's current text through the exporter.
std::string text_of(const qh::Tab& t) { return quorvane::term_export::export_text(t.terminal, std::nullopt).text; }

bool wait_for(const qh::Tab& t, std::string_view needle) {
  // Polls up to 500 times with 10 ms between checks, about five seconds, and returns as soon as
  // the text appears.
  for (int i = 0; i < 500; ++i) {
    if (text_of(t).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void type(const qh::Tab& t, std::string_view text) {
  // An ASSERT inside a void helper ends only the helper, not the test that called it.
  ASSERT_TRUE(t.event_loop.send_input(std::vector<std::uint8_t>(text.begin(), text.end())));
}

TEST(LiveRespawn, QueuedNetRequestRespawnsTheShellInPlace) {
  qh::UnavailableIsolation isolation([](qh::LogLevel, std::string_view, const std::string&) {});
  qh::SpawnContext spawn;
  spawn.isolation = &isolation;
  spawn.log = [](qh::LogLevel, std::string_view, const std::string&) {};
  // Only /bin/sh counts as an existing shell, so every tab starts it. The reaper program path
  // comes from the build.
  spawn.shell_exists = [](const std::string& path) { return path == "/bin/sh"; };
  spawn.reaper_program = QV_REAPER_PATH;
  qh::RequestStepContext ctx;
  ctx.spawn = &spawn;
  ctx.log = spawn.log;
  ctx.master_token = [] { return std::string("tok"); };
  ctx.reload_preferences = [] {};

  std::vector<qh::Tab> tabs;
  for (const char* name : {"first", "second"}) {
    auto tab = qh::start_tab(qh::new_tab_inputs(name, ctx), ctx);
    ASSERT_TRUE(tab);
    tabs.push_back(std::move(*tab));
  }
  qh::Tab& old = tabs[1];
  old.badge = "B";
  old.locked = false;
  old.meta = {{"k", "v"}};
  old.pinned_cols = 90;
  old.pinned_rows = 20;
  // The product is computed by the shell, so MARK42 appears in the output but not in the echoed
  // command line.
  type(old, "echo MARK$((6*7))\n");
  ASSERT_TRUE(wait_for(old, "MARK42"));
  const std::string id = *old.id;
  const pid_t old_pid = old.child_pid;
  // A copy of the shared handle, kept to check later that the new tab writes into the same output
  // store.
  const auto old_ring = old.ring;

  quorvane::daemon_state::SharedState shared;
  shared.data().with([&](quorvane::daemon_state::SharedStateData& d) {
    // The request goes straight into the shared data; no wake-up is needed because the pass is
    // called directly below.
    d.requests.net_requests.push_back({id, false});
  });
  // Index 1 puts the respawned tab in front, which is why its old text is shown at once.
  std::size_t active = 1;
  ASSERT_TRUE(qh::apply_pending_requests(tabs, active, shared, ctx));
  qh::testing::run_tab_jobs(tabs, active, ctx);

  ASSERT_EQ(tabs.size(), 2u);
  const qh::Tab& fresh = tabs[1];
  EXPECT_EQ(*fresh.id, id);
  EXPECT_EQ(*fresh.name, "second");
  EXPECT_EQ(*tabs[0].name, "first");
  EXPECT_NE(fresh.child_pid, old_pid);
  EXPECT_GT(fresh.child_pid, 0);
  EXPECT_NE(text_of(fresh).find("MARK42"), std::string::npos);  // shown at once: the tab is in front
  EXPECT_EQ(fresh.badge, "B");
  EXPECT_EQ(fresh.meta.at("k"), "v");
  EXPECT_EQ(fresh.pinned_cols, 90);
  // The new terminal takes its size from the pinned 90 columns and 20 rows.
  fresh.terminal->with([](quorvane::term::Terminal& t) {
    EXPECT_EQ(t.cols(), 90);
    EXPECT_EQ(t.screen_rows(), 20);
  });
  // The tab goes on in its own output store: one count for its viewers.
  EXPECT_EQ(fresh.ring, old_ring);
  const std::uint64_t before = fresh.output_end->load();
  EXPECT_GT(before, 0u);
  // The new shell answers, into the same store behind the old output.
  type(fresh, "echo NEW$((2*3))\n");
  EXPECT_TRUE(wait_for(fresh, "NEW6"));
  std::string stored;
  (void)fresh.ring->with([&](quorvane::pty_ring::PtyRing& r) {
    // Reads the store from its start, so old and new output are checked in order.
    const auto bytes = r.read_from(0);
    stored.assign(bytes.begin(), bytes.end());
  });
  EXPECT_LT(stored.find("MARK42"), stored.find("NEW6"));
  EXPECT_NE(stored.find("NEW6"), std::string::npos);
  // Ends both tabs' event loops; the results are ignored.
  for (const qh::Tab& t : tabs) (void)t.event_loop.shutdown();
}

}  // namespace
