// Net on/off and net-allow requests: the tab is respawned in place under its
// new network settings and keeps its identity and its own settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <deque>
#include <span>
#include <tuple>

#include "fake_proc.h"
#include "headless/request_settings.h"
#include "headless/request_step.h"
#include "headless/main_loop.h"
#include "headless/respawn_in_place.h"
#include "headless/tab_io.h"
#include "pty_ring/pty_ring.h"
#include "tab_jobs_support.h"
#include "term/processor.h"
#include "term_export/export_text.h"

namespace qh = quorvane::headless;
using quorvane::model::NetPreset;

namespace {

qh::Tab bare_tab(const std::string& id, const std::string& name, std::shared_ptr<qh::LoopChannel>* channel = nullptr) {
  qh::Tab t;
  t.id = quorvane::daemon_state::make_shared_text(id);
  t.name = quorvane::daemon_state::make_shared_text(name);
  auto ch = std::make_shared<qh::LoopChannel>(quorvane::lib::UniqueFd());
  t.event_loop = qh::EventLoopSender(ch);
  if (channel) *channel = ch;
  return t;
}

class NetRespawn : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.log = [](qh::LogLevel, std::string_view, const std::string&) {};
    ctx_.default_cols = 100;
    ctx_.default_rows = 30;
    ctx_.proc = &proc_;
    ctx_.spawn_tab = [this](qh::TabSpawnInputs in) -> std::optional<qh::Tab> {
      spawned_.push_back(in);
      bool fail = false;
      if (!failures_.empty()) {
        fail = failures_.front();
        failures_.pop_front();
      }
      if (fail) return std::nullopt;
      std::shared_ptr<qh::LoopChannel> channel;
      qh::Tab t = bare_tab(in.state.id, in.state.name, &channel);
      shells_.push_back(channel);
      t.net_disabled = in.state.net_disabled;
      t.net_allow_presets = in.state.net_allow_presets;
      t.net_allow_domains = in.state.net_allow_domains;
      t.net_allow_cidrs = in.state.net_allow_cidrs;
      t.colors_enabled = in.state.colors_enabled;
      t.locked = in.state.locked;
      t.cwd = in.state.cwd;
      t.child_pid = 1000 + static_cast<pid_t>(spawned_.size());
      t.carried_text = in.carried;
      t.terminal = std::make_shared<quorvane::term::SharedTerminal>(in.cols, in.rows);
      if (!fresh_prints_.empty()) {
        t.terminal->with([&](quorvane::term::Terminal& term) {
          quorvane::term::Processor p;
          p.advance(term, fresh_prints_);
        });
      }
      return t;
    };
    qh::Tab a = bare_tab("id-a", "a");
    qh::Tab b = bare_tab("id-b", "b", &b_channel_);
    b.cwd = "/srv/work";
    b.net_allow_cidrs = {"10.0.0.0/8"};
    b.badge = "B";
    b.meta = {{"k", "v"}};
    b.context = quorvane::daemon_state::make_shared_text("ctx");
    b.pinned_cols = 120;
    b.pinned_rows = 40;
    b.colors_enabled = false;
    b.limits.tasks_max = 64;
    b.locked = true;
    tabs_.push_back(std::move(a));
    tabs_.push_back(std::move(b));
  }

  void run_jobs() { qh::testing::run_tab_jobs(tabs_, active_, ctx_); }

  // Rebuilds tabs_[index] under `w` and runs the passes until it is done.
  qh::RespawnOutcome respawn(std::size_t index, const qh::RespawnSettings& w) {
    qh::RespawnOutcome outcome{qh::RespawnOutcome::Kind::kTabGone};
    bool told = false;
    qh::respawn_tab(tabs_, index, active_, w, qh::current_settings(tabs_[index]), ctx_,
                    [&](qh::RespawnOutcome o, qh::RequestStepContext&) {
                      outcome = o;
                      told = true;
                    });
    run_jobs();
    EXPECT_TRUE(told);
    return outcome;
  }

  qh::RespawnSettings wanted(bool net_disabled, qh::NetAllowSettings allow) {
    qh::RespawnSettings s = qh::current_settings(tabs_[1]);
    s.net_disabled = net_disabled;
    s.allowlist = std::move(allow);
    return s;
  }

  quorvane::headless::testing::FakeProc proc_;
  qh::RequestStepContext ctx_;
  std::vector<qh::Tab> tabs_;
  std::size_t active_ = 1;
  std::vector<qh::TabSpawnInputs> spawned_;
  std::deque<bool> failures_;
  // What a new shell has printed by the time the respawn takes it over.
  std::string fresh_prints_;
  std::shared_ptr<qh::LoopChannel> b_channel_;
  // The event loop of each spawned shell, in spawn order.
  std::vector<std::shared_ptr<qh::LoopChannel>> shells_;
};

// What was typed into a shell's event loop.
std::string typed_into(qh::LoopChannel& ch) {
  std::string out;
  for (auto& m : ch.take_all()) {
    if (m.kind == qh::LoopMessage::Kind::Input) out.append(m.bytes.begin(), m.bytes.end());
  }
  return out;
}

TEST_F(NetRespawn, NetRequestsRespawnInPlaceKeepingTheTabsSettings) {
  qh::apply_net_requests(tabs_, active_, {{"id-b", true}, {"id-gone", true}, {"id-b", false}}, ctx_);
  run_jobs();
  ASSERT_EQ(spawned_.size(), 2u);  // twice, in order; the gone tab's request dropped
  EXPECT_TRUE(spawned_[0].state.net_disabled);
  EXPECT_FALSE(spawned_[1].state.net_disabled);
  for (const auto& in : spawned_) {
    EXPECT_EQ(in.state.id, "id-b");
    EXPECT_EQ(in.state.name, "b");
    EXPECT_EQ(in.state.net_allow_cidrs, std::vector<std::string>{"10.0.0.0/8"});
    EXPECT_EQ(in.state.cwd, "/srv/work");
    EXPECT_EQ(in.cols, 120);
    EXPECT_EQ(in.rows, 40);
    EXPECT_FALSE(in.state.colors_enabled);
    EXPECT_TRUE(in.state.locked);
  }
  bool shutdown = false;
  for (auto& m : b_channel_->take_all()) shutdown |= m.kind == qh::LoopMessage::Kind::Shutdown;
  EXPECT_TRUE(shutdown);
  ASSERT_EQ(tabs_.size(), 2u);
  const qh::Tab& b = tabs_[1];
  EXPECT_EQ(*b.id, "id-b");
  EXPECT_FALSE(b.net_disabled);
  EXPECT_EQ(b.child_pid, 1002);
  EXPECT_EQ(b.badge, "B");
  EXPECT_EQ(b.meta.at("k"), "v");
  EXPECT_EQ(**b.context, "ctx");
  EXPECT_EQ(b.pinned_cols, 120);
  EXPECT_EQ(b.limits.tasks_max, 64u);
  EXPECT_EQ(*tabs_[0].id, "id-a");
}

// A rebuild starts in the shell's folder, unless the tab's program never got
// the folder it asked for (it runs in the daemon's): then in that one.
TEST_F(NetRespawn, ARebuildStartsInTheFolderTheTabKeeps) {
  struct Case {
    const char* what;
    bool not_entered;
    std::string shell;
    std::string starts_in;
  } const cases[] = {
      {"a tab that follows its shell", false, "/srv/daemon", "/srv/daemon"},
      {"a tab that did not get its folder", true, "/srv/daemon", "/srv/work"},
      {"a tab whose shell moved on since", true, "/home/u", "/home/u"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    spawned_.clear();
    tabs_[1].child_pid = 4321;
    tabs_[1].cwd = "/srv/work";
    tabs_[1].start_folder.reset();
    if (c.not_entered) {
      tabs_[1].start_folder = std::make_shared<qh::StartFolder>();
      tabs_[1].start_folder->instead = "/srv/daemon";
      tabs_[1].start_folder->word.store(qh::StartFolder::Word::kNotEntered);
    }
    proc_.folders = [shell = c.shell](pid_t pid) {
      return pid == 4321 ? std::optional<std::filesystem::path>(shell) : std::nullopt;
    };
    EXPECT_TRUE(respawn(1, wanted(true, {})));
    ASSERT_EQ(spawned_.size(), 1u);
    EXPECT_EQ(spawned_[0].state.cwd, c.starts_in);
  }
}

TEST_F(NetRespawn, NetAllowSetsTheListsAndGivesTheInternetBackOnlyWhenNotEmpty) {
  tabs_[1].net_disabled = true;
  quorvane::daemon_state::NetAllowRequest empty{"id-b", {}, {}, {}};
  qh::apply_net_allow_requests(tabs_, active_, {empty}, ctx_);
  run_jobs();
  ASSERT_EQ(spawned_.size(), 1u);
  EXPECT_TRUE(spawned_[0].state.net_disabled);  // an empty allowlist does not undo a cut
  EXPECT_TRUE(spawned_[0].state.net_allow_cidrs.empty());
  EXPECT_TRUE(tabs_[1].net_disabled);

  quorvane::daemon_state::NetAllowRequest one{"id-b", {NetPreset::kCloudflare}, {"example.com"}, {}};
  qh::apply_net_allow_requests(tabs_, active_, {one}, ctx_);
  run_jobs();
  ASSERT_EQ(spawned_.size(), 2u);
  EXPECT_FALSE(spawned_[1].state.net_disabled);
  EXPECT_EQ(tabs_[1].net_allow_presets, std::vector<NetPreset>{NetPreset::kCloudflare});
  EXPECT_EQ(tabs_[1].net_allow_domains, std::vector<std::string>{"example.com"});
  EXPECT_FALSE(tabs_[1].net_disabled);
}

TEST_F(NetRespawn, FailedSpawnIsRetriedWithTheOldSettings) {
  failures_ = {true, false};
  EXPECT_FALSE(respawn(1, wanted(true, qh::NetAllowSettings{{}, {"x.example"}, {}})));
  ASSERT_EQ(spawned_.size(), 2u);
  EXPECT_TRUE(spawned_[0].state.net_disabled);
  EXPECT_FALSE(spawned_[1].state.net_disabled);
  EXPECT_EQ(spawned_[1].state.net_allow_cidrs, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_TRUE(spawned_[1].state.net_allow_domains.empty());
  EXPECT_EQ(tabs_[1].child_pid, 1002);  // a running shell under the old settings
  EXPECT_EQ(tabs_[1].badge, "B");
}

TEST_F(NetRespawn, BothSpawnsFailingLeaveTheOldRecord) {
  failures_ = {true, true};
  tabs_[1].child_pid = 77;
  EXPECT_FALSE(respawn(1, wanted(true, qh::NetAllowSettings{})));
  EXPECT_EQ(spawned_.size(), 2u);
  EXPECT_EQ(tabs_[1].child_pid, 77);
  EXPECT_FALSE(tabs_[1].net_disabled);
}

std::string screen_text(const qh::Tab& t) {
  return quorvane::term_export::export_text(t.terminal, std::nullopt).text;
}

TEST_F(NetRespawn, TheOldTextIsShownAtOnceInFrontAndAtActivationBehind) {
  for (const bool in_front : {true, false}) {
    SCOPED_TRACE(in_front ? "in front" : "behind");
    tabs_.clear();
    spawned_.clear();
    SetUp();
    tabs_[1].terminal = std::make_shared<quorvane::term::SharedTerminal>(20, 4);
    qh::feed_saved_output(*tabs_[1].terminal, "\x1b[31mlive\x1b[0m text");
    tabs_[1].carried_text = "saved\r\n";  // carried from a restart
    tabs_[1].last_used_at = 5;
    active_ = in_front ? 1 : 0;
    qh::apply_net_requests(tabs_, active_, {{"id-b", true}}, ctx_);
    run_jobs();
    ASSERT_EQ(spawned_.size(), 1u);
    ASSERT_NE(spawned_[0].carried.read(), nullptr);
    const qh::Tab& b = tabs_[1];
    if (in_front) {
      // The old rows are handed over to the new terminal, not sent as text.
      EXPECT_EQ(*spawned_[0].carried.read(), "saved\r\n");
      EXPECT_EQ(b.carried_text.read(), nullptr);
      EXPECT_EQ(screen_text(b), "saved\n\x1b[31mlive\x1b[39m text");
      EXPECT_GT(b.last_used_at, 5u);
      EXPECT_TRUE(b.active_since);
    } else {
      EXPECT_TRUE(spawned_[0].carried.read()->starts_with("saved\r\n\x1b[31mlive")) << *spawned_[0].carried.read();
      EXPECT_NE(b.carried_text.read(), nullptr);
      EXPECT_EQ(screen_text(b).find("live text"), std::string::npos);
      EXPECT_EQ(b.last_used_at, 5u);
    }
  }
}

// The new shell may print before the tab in front takes the old rows
// over: the old rows still come first, and the shell goes on behind them.
TEST_F(NetRespawn, InFrontTheOldRowsGoBeforeWhatTheNewShellPrinted) {
  tabs_[1].terminal = std::make_shared<quorvane::term::SharedTerminal>(20, 4);
  qh::feed_saved_output(*tabs_[1].terminal, "old 1\nold 2");
  fresh_prints_ = "$ ";
  active_ = 1;
  qh::apply_net_requests(tabs_, active_, {{"id-b", true}}, ctx_);
  run_jobs();
  ASSERT_EQ(spawned_.size(), 1u);
  tabs_[1].terminal->with([](quorvane::term::Terminal& t) {
    quorvane::term::Processor p;
    p.advance(t, "ls");
  });
  EXPECT_EQ(screen_text(tabs_[1]), "old 1\nold 2\n$ ls");
}

// Rebuilding a tab behind any number of times carries no more lines than
// its terminal keeps, newest last; brought to the front it shows the old
// text once, then what followed, in order.
TEST_F(NetRespawn, RebuildsBehindCarryABoundedTextInOrder) {
  active_ = 0;
  tabs_[1].terminal = std::make_shared<quorvane::term::SharedTerminal>(120, 40);
  int printed = 0;
  auto print_lines = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "LINE-" + std::to_string(++printed) + "\r\n";
    tabs_[1].terminal->with([&](quorvane::term::Terminal& t) {
      quorvane::term::Processor p;
      p.advance(t, out);
    });
  };
  const std::size_t limit = qh::carried_text_bound(120, 40).rows;
  std::size_t size_after_fill = 0;
  for (int round = 0; round < 8; ++round) {
    print_lines(3000);
    qh::apply_net_requests(tabs_, active_, {{"id-b", round % 2 == 0}}, ctx_);
    run_jobs();
    const std::string* carried = tabs_[1].carried_text.read();
    ASSERT_NE(carried, nullptr);
    const std::size_t lines = static_cast<std::size_t>(std::count(carried->begin(), carried->end(), '\n')) + 1;
    EXPECT_LE(lines, limit);
    EXPECT_TRUE(carried->ends_with("LINE-" + std::to_string(printed))) << round;
    if (round == 4) size_after_fill = carried->size();
    if (round > 4) {
      EXPECT_LE(carried->size(), size_after_fill + limit) << round;  // longer numbers only
    }
  }
  const std::size_t first = static_cast<std::size_t>(printed) - limit + 1;
  EXPECT_TRUE(tabs_[1].carried_text.read()->starts_with("LINE-" + std::to_string(first) + "\n"));

  print_lines(2);  // printed after the last rebuild
  qh::replay_restored_output(tabs_[1], nullptr);
  const std::string shown = screen_text(tabs_[1]);
  const std::size_t old_end = shown.find("LINE-" + std::to_string(printed - 2) + "\n");
  ASSERT_NE(old_end, std::string::npos);
  EXPECT_TRUE(shown.ends_with("LINE-" + std::to_string(printed - 1) + "\nLINE-" + std::to_string(printed)));
  EXPECT_EQ(shown.find("LINE-" + std::to_string(printed) + "\n"), std::string::npos);  // once
}

// Records the limits a respawn gives the new process's control group.
struct RecordingGroups final : qh::TabGroupServices {
  std::vector<std::tuple<std::string, pid_t, quorvane::model::TabResourceLimits>> applied;
  void apply_limits(const std::string& id, pid_t pid, const quorvane::model::TabResourceLimits& l) override {
    applied.emplace_back(id, pid, l);
  }
  void reapply_limits(const std::string&, pid_t, const quorvane::model::TabResourceLimits&) override {}
  std::vector<pid_t> tab_pids(const std::string&) override { return {}; }
  void kill_tab(const std::string&) override {}
};

TEST_F(NetRespawn, TheNewProcessGetsTheTabsOwnLimitsOverTheDefaults) {
  RecordingGroups groups;
  ctx_.groups = &groups;
  ctx_.default_limits.memory_max = "1G";
  ctx_.default_limits.tasks_max = 8;
  qh::apply_net_requests(tabs_, active_, {{"id-b", false}}, ctx_);
  run_jobs();
  ASSERT_EQ(groups.applied.size(), 1u);
  const auto& [id, pid, limits] = groups.applied[0];
  EXPECT_EQ(id, "id-b");
  EXPECT_EQ(pid, tabs_[1].child_pid);
  EXPECT_EQ(limits.memory_max, "1G");   // the default where the tab has none
  EXPECT_EQ(limits.tasks_max, 64u);     // the tab's own
  EXPECT_EQ(tabs_[1].limits.tasks_max, 64u);
  EXPECT_FALSE(tabs_[1].limits.memory_max);
}

TEST_F(NetRespawn, ResizePinsClampsAndUnpinsWithoutResizing) {
  tabs_[1].terminal = std::make_shared<quorvane::term::SharedTerminal>(20, 4);
  b_channel_->take_all();
  using quorvane::daemon_state::ResizeRequest;
  qh::apply_resize_requests(tabs_, {ResizeRequest{"id-b", true, 1, 0}, ResizeRequest{"id-gone", true, 9, 9}}, ctx_);
  EXPECT_EQ(tabs_[1].pinned_cols, 2);
  EXPECT_EQ(tabs_[1].pinned_rows, 1);
  tabs_[1].terminal->with([](quorvane::term::Terminal& t) {
    EXPECT_EQ(t.cols(), 2);
    EXPECT_EQ(t.screen_rows(), 1);
  });
  auto msgs = b_channel_->take_all();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].kind, qh::LoopMessage::Kind::Resize);
  EXPECT_EQ(msgs[0].size, (quorvane::lib::WinSize{1, 2, 18, 18}));

  qh::apply_resize_requests(tabs_, {ResizeRequest{"id-b", true, 100, 30}, ResizeRequest{"id-b", false, 0, 0}}, ctx_);
  EXPECT_FALSE(tabs_[1].pinned_cols);
  EXPECT_FALSE(tabs_[1].pinned_rows);
  tabs_[1].terminal->with([](quorvane::term::Terminal& t) {  // the unpin left the size
    EXPECT_EQ(t.cols(), 100);
    EXPECT_EQ(t.screen_rows(), 30);
  });
  msgs = b_channel_->take_all();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].size, (quorvane::lib::WinSize{30, 100, 900, 540}));
}

}  // namespace

// The old program's reader may still hold output when its processes have
// ended: the old screen is read once the reader has drained it and ended,
// so the carried text (and what is saved of it) ends with the old
// program's last line.
TEST_F(NetRespawn, TheCarriedTextEndsWithTheOldProgramsLastLine) {
  active_ = 0;
  b_channel_->mark_running();
  tabs_[1].terminal = std::make_shared<quorvane::term::SharedTerminal>(40, 10);
  qh::feed_saved_output(*tabs_[1].terminal, "LINE-1\nLINE-2");
  std::thread reader;
  ctx_.end_processes = [&, old_terminal = tabs_[1].terminal](const qh::TabProcesses&) {
    // The reader drains what the ended program printed last a moment
    // later, then ends.
    reader = std::thread([terminal = old_terminal, channel = b_channel_] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      terminal->with([](quorvane::term::Terminal& t) {
        quorvane::term::Processor p;
        p.advance(t, "LAST-LINE\r\n");
      });
      channel->close();
    });
    return std::vector<pid_t>{};
  };
  qh::apply_net_requests(tabs_, active_, {{"id-b", true}}, ctx_);
  run_jobs();
  reader.join();
  ASSERT_NE(tabs_[1].carried_text.read(), nullptr);
  EXPECT_EQ(*tabs_[1].carried_text.read(), "LINE-1\nLINE-2\nLAST-LINE");
  EXPECT_EQ(qh::text_a_tab_saves(tabs_[1].terminal, tabs_[1].carried_text), "LINE-1\nLINE-2\nLAST-LINE");
}

// Lines of any length rebuilt behind any number of times: the carried text
// stays within the rows the terminal keeps at its width, newest last.
TEST_F(NetRespawn, LongLinesRebuiltBehindStayWithinTheRowsATerminalKeeps) {
  active_ = 0;
  tabs_[1].pinned_cols.reset();
  tabs_[1].pinned_rows.reset();
  struct Case {
    const char* what;
    int lines;
    std::size_t width;
  };
  const Case cases[] = {{"150 lines of 4,000 characters", 150, 4000}, {"one line of 600 KB", 1, 600 * 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tabs_[1].carried_text.reset();
    tabs_[1].terminal = std::make_shared<quorvane::term::SharedTerminal>(80, 24);
    const qh::CarriedBound keeps = qh::carried_text_bound(80, 24);
    for (int round = 1; round <= 6; ++round) {
      std::string out;
      for (int i = 1; i <= c.lines; ++i) {
        std::string line = "R" + std::to_string(round) + "-" + std::to_string(i) + "-";
        out += line + std::string(c.width - line.size(), 'x') + "\r\n";
      }
      tabs_[1].terminal->with([&](quorvane::term::Terminal& t) {
        quorvane::term::Processor p;
        p.advance(t, out);
      });
      qh::apply_net_requests(tabs_, active_, {{"id-b", round % 2 == 0}}, ctx_);
      run_jobs();
      const std::string* carried = tabs_[1].carried_text.read();
      ASSERT_NE(carried, nullptr);
      std::size_t rows = 0;
      qh::for_each_carried_line(*carried, [&](std::string_view l) { rows += qh::rows_of_line(l, keeps.cols); });
      EXPECT_LE(rows, keeps.rows) << round;
      const std::string last = "R" + std::to_string(round) + "-" + std::to_string(c.lines) + "-";
      EXPECT_NE(carried->find(last), std::string::npos) << round;
    }
  }
}

TEST_F(NetRespawn, TheOldProcessesEndBeforeTheNewShellStarts) {
  std::vector<std::pair<std::string, std::size_t>> ended;  // tab id, spawns made by then
  ctx_.end_processes = [&](const qh::TabProcesses& old) {
    ended.emplace_back(old.tab_id, spawned_.size());
    return std::vector<pid_t>{};
  };
  qh::apply_net_requests(tabs_, active_, {{"id-b", true}}, ctx_);
  run_jobs();
  qh::apply_net_allow_requests(tabs_, active_, {{"id-b", {}, {}, {"10.1.0.0/16"}}}, ctx_);
  run_jobs();
  EXPECT_EQ(ended, (std::vector<std::pair<std::string, std::size_t>>{{"id-b", 0}, {"id-b", 1}}));
  EXPECT_FALSE(tabs_[1].net_disabled);
  EXPECT_EQ(tabs_[1].net_allow_cidrs, std::vector<std::string>{"10.1.0.0/16"});
}

TEST_F(NetRespawn, AProcessThatCannotBeEndedKeepsThePreviousSettings) {
  std::vector<std::string> warnings;
  ctx_.log = [&](qh::LogLevel level, std::string_view, const std::string& m) {
    if (level == qh::LogLevel::Warn) warnings.push_back(m);
  };
  ctx_.end_processes = [](const qh::TabProcesses&) { return std::vector<pid_t>{4321}; };
  EXPECT_FALSE(respawn(1, wanted(true, {})));
  ASSERT_EQ(spawned_.size(), 1u);  // only under the previous settings
  EXPECT_FALSE(spawned_[0].state.net_disabled);
  EXPECT_FALSE(tabs_[1].net_disabled);  // not reported as cut while 4321 lives
  EXPECT_EQ(tabs_[1].net_allow_cidrs, std::vector<std::string>{"10.0.0.0/8"});
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "headless: process 4321 of tab 'b' could not be ended");
  EXPECT_EQ(warnings[1],
            "headless: respawn of tab 'b' failed; some of its processes could not be ended; "
            "it keeps its previous settings");
}

// A refused rebuild logs one line for its outcome, true for what runs now:
// the old shell that could not be ended runs on under the previous settings
// unless it has ended too.
TEST_F(NetRespawn, ARefusedRebuildLogsOneTrueLineForWhatRunsOn) {
  struct Case {
    const char* what;
    bool fallback_fails;
    bool old_shell_ended;
    const char* outcome_line;
    std::size_t spawned;
  };
  const Case cases[] = {
      {"a fresh shell under the previous settings", false, false,
       "it keeps its previous settings", 1},
      {"no fresh shell; the old one runs on", true, false, "it keeps its previous settings", 1},
      {"no fresh shell and the old one ended", true, true,
       "it keeps its previous settings, without a running shell", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tabs_.clear();
    SetUp();
    spawned_.clear();
    failures_ = {c.fallback_fails};
    if (c.old_shell_ended) b_channel_->close();
    std::vector<std::string> warnings;
    ctx_.log = [&](qh::LogLevel level, std::string_view, const std::string& m) {
      if (level == qh::LogLevel::Warn) warnings.push_back(m);
    };
    ctx_.end_processes = [](const qh::TabProcesses&) { return std::vector<pid_t>{4321}; };
    const qh::RespawnOutcome outcome =
        respawn(1, wanted(true, {}));
    EXPECT_EQ(outcome.kind, qh::RespawnOutcome::Kind::kProcessesLeft);
    EXPECT_EQ(spawned_.size(), c.spawned);
    ASSERT_EQ(warnings.size(), 2u) << ::testing::PrintToString(warnings);
    EXPECT_EQ(warnings[0], "headless: process 4321 of tab 'b' could not be ended");
    EXPECT_EQ(warnings[1], std::string("headless: respawn of tab 'b' failed; some of its processes could not be "
                                       "ended; ") + c.outcome_line);
  }
}

// The step keeps what it did with each network change for the client that
// waits: made, refused with its reason (a program it could not end), failed
// (no shell under the new settings), or the tab gone.
TEST_F(NetRespawn, EachNetworkChangeIsSettledWithWhatTheStepDid) {
  using quorvane::daemon_state::ChangeVerdict;
  using quorvane::daemon_state::make_change_pair;
  std::vector<pid_t> unendable;
  ctx_.end_processes = [&](const qh::TabProcesses&) { return unendable; };
  auto [made, made_wait] = make_change_pair();
  auto [refused, refused_wait] = make_change_pair();
  auto [failed, failed_wait] = make_change_pair();
  auto [gone, gone_wait] = make_change_pair();
  auto [allow_refused, allow_refused_wait] = make_change_pair();
  qh::apply_net_requests(tabs_, active_, {{"id-b", true, made}}, ctx_);
  run_jobs();
  unendable = {4321};
  qh::apply_net_requests(tabs_, active_, {{"id-b", false, refused}, {"id-gone", true, gone}}, ctx_);
  run_jobs();
  qh::apply_net_allow_requests(tabs_, active_, {{"id-b", {NetPreset::kCloudflare}, {}, {}, allow_refused}}, ctx_);
  run_jobs();
  unendable.clear();
  failures_ = {true, false};
  qh::apply_net_requests(tabs_, active_, {{"id-b", false, failed}}, ctx_);
  run_jobs();
  EXPECT_TRUE(tabs_[1].net_disabled);  // only the first change was made

  ASSERT_EQ(ctx_.settled.size(), 5u);
  const std::vector<std::pair<ChangeVerdict, std::string_view>> expected = {
      {ChangeVerdict::kMade, ""},
      // A gone tab is decided at once; the refusal once the tab's job is done.
      {ChangeVerdict::kTabGone, qh::kChangeTabGone},
      {ChangeVerdict::kRefused, qh::kChangeProcessesLeft},
      {ChangeVerdict::kRefused, qh::kChangeProcessesLeft},
      {ChangeVerdict::kFailed, qh::kChangeSpawnFailed},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(ctx_.settled[i].outcome.verdict, expected[i].first) << i;
    EXPECT_EQ(ctx_.settled[i].outcome.reason, expected[i].second) << i;
  }
  // Nothing is told before the main loop has published the tab list.
  EXPECT_FALSE(refused_wait.wait(std::chrono::milliseconds(0)));
  quorvane::daemon_state::tell_settled(ctx_.settled);
  const auto told = refused_wait.wait(std::chrono::milliseconds(0));
  ASSERT_TRUE(told);
  EXPECT_EQ(told->verdict, ChangeVerdict::kRefused);
  EXPECT_EQ(made_wait.wait(std::chrono::milliseconds(0))->verdict, ChangeVerdict::kMade);
}

namespace {

// Holds a job's worker where a tab's programs are being ended, until the
// test lets it go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false;
  bool open = false;
  void reach_and_wait() {
    std::unique_lock<std::mutex> lk(mu);
    reached = true;
    cv.notify_all();
    cv.wait_for(lk, std::chrono::seconds(60), [&] { return open; });
  }
  bool wait_reached() {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return reached; });
  }
  void release() {
    std::lock_guard<std::mutex> g(mu);
    open = true;
    cv.notify_all();
  }
};

}  // namespace

// While one tab's rebuild waits for its programs to end, every other tab's
// changes apply and finish; the changes for the waiting tab that need its
// finished record (a rebuild, a close) wait behind it and follow in the
// order asked.
TEST_F(NetRespawn, ATabsWaitingRebuildHoldsNoOtherTabAndItsLaterChangesFollowInOrder) {
  Gate gate;
  ctx_.end_processes = [&](const qh::TabProcesses& p) {
    if (p.tab_id == "id-b") gate.reach_and_wait();
    return std::vector<pid_t>{};
  };
  auto [cut, cut_wait] = quorvane::daemon_state::make_change_pair();
  auto [allow, allow_wait] = quorvane::daemon_state::make_change_pair();
  qh::apply_net_requests(tabs_, active_, {{"id-b", true, cut}}, ctx_);
  ASSERT_TRUE(gate.wait_reached());
  qh::apply_net_allow_requests(tabs_, active_, {{"id-b", {}, {}, {"10.1.0.0/16"}, allow}}, ctx_);
  qh::apply_close_requests(tabs_, active_, {"id-b"}, ctx_);
  qh::apply_rename_requests(tabs_, {{"id-b", "b2"}, {"id-a", "a2"}}, ctx_);
  EXPECT_EQ(*tabs_[0].name, "a2");
  EXPECT_EQ(*tabs_[1].name, "b2");  // on the live record, carried over later

  // Tab a is rebuilt while b still waits.
  qh::apply_net_requests(tabs_, active_, {{"id-a", true}}, ctx_);
  while (ctx_.jobs->busy("id-a")) {
    ctx_.jobs->wait_done(std::chrono::milliseconds(50));
    qh::finish_tab_jobs(tabs_, active_, ctx_);
  }
  ASSERT_EQ(spawned_.size(), 1u);
  EXPECT_EQ(spawned_[0].state.id, "id-a");
  EXPECT_TRUE(tabs_[0].net_disabled);
  EXPECT_EQ(tabs_.size(), 2u);
  EXPECT_TRUE(ctx_.settled.empty());  // b's cut is not decided yet

  gate.release();
  run_jobs();
  ASSERT_EQ(spawned_.size(), 3u);
  EXPECT_EQ(spawned_[1].state.id, "id-b");
  EXPECT_EQ(spawned_[1].state.name, "b2");
  EXPECT_TRUE(spawned_[1].state.net_disabled);
  EXPECT_EQ(spawned_[2].state.id, "id-b");
  EXPECT_FALSE(spawned_[2].state.net_disabled);
  EXPECT_EQ(spawned_[2].state.net_allow_cidrs, std::vector<std::string>{"10.1.0.0/16"});
  ASSERT_EQ(tabs_.size(), 1u);  // closed last
  EXPECT_EQ(*tabs_[0].id, "id-a");
  ASSERT_EQ(ctx_.settled.size(), 2u);
  EXPECT_EQ(ctx_.settled[0].outcome.verdict, quorvane::daemon_state::ChangeVerdict::kMade);
  EXPECT_EQ(ctx_.settled[1].outcome.verdict, quorvane::daemon_state::ChangeVerdict::kMade);
}

// A body-less toggle is resolved by the step against what holds when its
// turn comes: two at once toggle twice and say so. A toggle that comes to a
// cut needs bwrap as any cut does: without it the step refuses it with the
// route's reason and logs it once, naming the tab.
TEST_F(NetRespawn, TogglesAreResolvedInOrderByTheStep) {
  using quorvane::daemon_state::ChangeVerdict;
  struct Case {
    const char* what;
    bool starts_cut;
    bool bwrap;
    std::vector<std::pair<ChangeVerdict, std::optional<bool>>> told;  // per toggle, in order
    bool ends_cut;
    std::size_t warnings;
  };
  const Case cases[] = {
      {"two toggles: cut, then back", false, true, {{ChangeVerdict::kMade, true}, {ChangeVerdict::kMade, false}},
       false, 0},
      {"two toggles of a cut tab: back, then cut", true, true,
       {{ChangeVerdict::kMade, false}, {ChangeVerdict::kMade, true}}, true, 0},
      {"no bwrap: the cut refused", false, false, {{ChangeVerdict::kPreconditionFailed, std::nullopt}}, false, 1},
      {"no bwrap: giving back needs none, the next cut is refused", true, false,
       {{ChangeVerdict::kMade, false}, {ChangeVerdict::kPreconditionFailed, std::nullopt}}, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tabs_.clear();
    SetUp();
    ctx_.settled.clear();
    tabs_[1].net_disabled = c.starts_cut;
    ctx_.bwrap_found = [&] { return c.bwrap; };
    std::vector<std::string> warnings;
    ctx_.log = [&](qh::LogLevel level, std::string_view, const std::string& m) {
      if (level == qh::LogLevel::Warn) warnings.push_back(m);
    };
    std::vector<quorvane::daemon_state::NetRequest> toggles;
    for (std::size_t i = 0; i < c.told.size(); ++i) {
      toggles.push_back({"id-b", std::nullopt, quorvane::daemon_state::make_change_pair().first});
    }
    qh::apply_net_requests(tabs_, active_, std::move(toggles), ctx_);
    run_jobs();
    ASSERT_EQ(ctx_.settled.size(), c.told.size());
    for (std::size_t i = 0; i < c.told.size(); ++i) {
      EXPECT_EQ(ctx_.settled[i].outcome.verdict, c.told[i].first) << i;
      EXPECT_EQ(ctx_.settled[i].outcome.net_disabled, c.told[i].second) << i;
      if (c.told[i].first == ChangeVerdict::kPreconditionFailed) {
        EXPECT_EQ(ctx_.settled[i].outcome.reason, "bubblewrap (bwrap) is not installed");
      }
    }
    EXPECT_EQ(tabs_[1].net_disabled, c.ends_cut);
    ASSERT_EQ(warnings.size(), c.warnings);
    if (c.warnings) {
      EXPECT_EQ(warnings[0], "API: cut of tab 'b' refused: bubblewrap (bwrap) is not installed");
    }
  }
}

// At a stop the waiting clients of changes in flight and behind them hear
// at once that they were not applied, while the job still runs.
TEST_F(NetRespawn, AStopTellsChangesInFlightAndBehindAtOnce) {
  Gate gate;
  ctx_.end_processes = [&](const qh::TabProcesses&) {
    gate.reach_and_wait();
    return std::vector<pid_t>{4321};
  };
  auto [cut, cut_wait] = quorvane::daemon_state::make_change_pair();
  auto [back, back_wait] = quorvane::daemon_state::make_change_pair();
  qh::apply_net_requests(tabs_, active_, {{"id-b", true, cut}, {"id-b", false, back}}, ctx_);
  ASSERT_TRUE(gate.wait_reached());
  ctx_.jobs->answer_waiting_changes(quorvane::daemon_state::kStoppingChange);
  for (const auto* waiter : {&cut_wait, &back_wait}) {
    const auto told = waiter->wait(std::chrono::seconds(10));
    ASSERT_TRUE(told);
    EXPECT_EQ(told->verdict, quorvane::daemon_state::ChangeVerdict::kStopping);
    EXPECT_EQ(told->reason, "the daemon is stopping; the change was not applied");
  }
  gate.release();
  ctx_.jobs->join_threads();
  EXPECT_TRUE(spawned_.empty());
}

// A tab brought to the front while its rebuild waits is not painted
// meanwhile (the job holds its text with its terminal); once the rebuild is
// done it shows and saves its text once, in front of what it printed.
TEST_F(NetRespawn, ATabBroughtToTheFrontWhileItsRebuildWaitsShowsItsTextOnce) {
  active_ = 0;
  tabs_[1].terminal = std::make_shared<quorvane::term::SharedTerminal>(20, 6);
  qh::feed_saved_output(*tabs_[1].terminal, "live");
  tabs_[1].carried_text = "saved";
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  ctx_.end_processes = [&](const qh::TabProcesses&) {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return release; });
    return std::vector<pid_t>{};
  };
  qh::apply_net_requests(tabs_, active_, {{"id-b", true}}, ctx_);
  qh::apply_activate_request(tabs_, active_, "id-b", ctx_);
  ASSERT_EQ(active_, 1u);
  // The main loop's pass over the front tab.
  qh::replay_restored_output(tabs_[1], ctx_.jobs.get());
  EXPECT_EQ(screen_text(tabs_[1]), "live");
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();
  run_jobs();
  ASSERT_EQ(spawned_.size(), 1u);
  qh::replay_restored_output(tabs_[1], ctx_.jobs.get());
  EXPECT_EQ(screen_text(tabs_[1]), "saved\nlive");
  EXPECT_EQ(qh::text_a_tab_saves(tabs_[1].terminal, tabs_[1].carried_text), "saved\nlive");
}

// A restored tab rebuilt before its saved text was read: the rebuild reads
// it, off the main loop, and puts it in the tab's store before anything the
// new shell prints, even when the old reader never got to it before the new
// shell's first bytes; the old reader, should it come later, adds nothing.
TEST_F(NetRespawn, ARestoredTextNotReadYetBeginsTheStoreBeforeTheRebuiltShell) {
  active_ = 0;
  auto gate = std::make_shared<qh::TextReadGate>();
  gate->open();
  tabs_[1].carried_text = qh::CarriedText::read_later(
      [] { return std::optional<std::string>("restored 1\nrestored 2"); }, {20, 10}, gate);
  const qh::CarriedText old_readers_copy = tabs_[1].carried_text;
  tabs_[1].ring = quorvane::pty_ring::make_shared_ring(4096);
  const auto ring = tabs_[1].ring;
  qh::apply_net_requests(tabs_, active_, {{"id-b", true}}, ctx_);
  run_jobs();
  ASSERT_EQ(spawned_.size(), 1u);
  // The new shell writes first, the old reader comes last.
  const std::string next = "$ ";
  ring->with([&](quorvane::pty_ring::PtyRing& r) {
    r.push(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(next.data()), next.size()));
  });
  old_readers_copy.put_in_store_once(*ring);
  ring->with([&](quorvane::pty_ring::PtyRing& r) {
    const std::vector<std::uint8_t> held = r.read_from(0);
    EXPECT_EQ(std::string(held.begin(), held.end()), "restored 1\r\nrestored 2\r\n$ ");
  });
  ASSERT_NE(tabs_[1].carried_text.read(), nullptr);
  EXPECT_EQ(*tabs_[1].carried_text.read(), "restored 1\nrestored 2");
}

// The tab in front, rebuilt before its restored text was read, hands its
// rows over to the new terminal; when its history had dropped rows, the
// restored text does not go in front of them, neither on the screen nor in
// what the tab saves.
TEST_F(NetRespawn, ARestoredTextStaysOutOfRowsHandedOverAfterAGap) {
  ASSERT_EQ(active_, 1u);
  tabs_[1].terminal = std::make_shared<quorvane::term::SharedTerminal>(20, 4, nullptr, 10);
  std::string printed;
  for (int i = 1; i <= 30; ++i) printed += "LIVE-" + std::to_string(i) + "\r\n";
  tabs_[1].terminal->with([&](quorvane::term::Terminal& t) {
    quorvane::term::Processor p;
    p.advance(t, printed);
  });
  auto gate = std::make_shared<qh::TextReadGate>();
  gate->open();
  tabs_[1].carried_text =
      qh::CarriedText::read_later([] { return std::optional<std::string>("OLD-1\nOLD-2"); }, {20, 14}, gate);
  qh::apply_net_requests(tabs_, active_, {{"id-b", true}}, ctx_);
  run_jobs();
  ASSERT_EQ(spawned_.size(), 1u);
  qh::replay_restored_output(tabs_[1], ctx_.jobs.get());
  const std::string shown = screen_text(tabs_[1]);
  EXPECT_NE(shown.find("LIVE-30"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("OLD-"), std::string::npos) << shown;
  EXPECT_EQ(qh::text_a_tab_saves(tabs_[1].terminal, tabs_[1].carried_text), shown);
}

// A tab's changes apply in the order they were asked, whatever their kinds:
// an allowlist asked before a cut of the same tab, both queued before the
// step runs, leaves the tab cut (the cut, asked last, holds), and the other
// way round leaves it under the allowlist.
TEST_F(NetRespawn, ATabsChangesAskedTogetherApplyInTheOrderAsked) {
  namespace qds = quorvane::daemon_state;
  ctx_.reload_preferences = [] {};
  for (const bool cut_last : {true, false}) {
    SCOPED_TRACE(cut_last ? "allowlist, then cut" : "cut, then allowlist");
    tabs_.clear();
    spawned_.clear();
    SetUp();
    ctx_.reload_preferences = [] {};
    qds::SharedState shared;
    shared.data().with([&](qds::SharedStateData& d) {
      auto allow = [&] {
        qds::queue_for<&qds::PendingRequests::net_allow_requests>(d, "id-b")
            .push_back(qds::NetAllowRequest{"id-b", {}, {"example.com"}, {}});
      };
      auto cut = [&] { qds::queue_for<&qds::PendingRequests::net_requests>(d, "id-b").push_back({"id-b", true}); };
      if (cut_last) {
        allow();
        cut();
      } else {
        cut();
        allow();
      }
    });
    for (int step = 0; step < 8; ++step) {
      (void)qh::apply_pending_requests(tabs_, active_, shared, ctx_);
      run_jobs();
    }
    EXPECT_EQ(tabs_[1].net_disabled, cut_last);
    EXPECT_EQ(tabs_[1].net_allow_domains, std::vector<std::string>{"example.com"});
  }
}

// Typed input asked after a rebuild waits behind it and reaches the shell
// that runs once the rebuild is done, in order, none of it lost: never the
// old shell, which the rebuild ends, and never a shell that a rebuild
// waiting right behind ends before it could read a line (such input goes
// on to the shell after that rebuild). When the rebuild behind is refused,
// the shell that runs on gets it. Input asked before the rebuild reaches
// the old shell.
TEST_F(NetRespawn, InputTypedAfterARebuildWasAskedReachesTheShellThatRunsAfterIt) {
  namespace qds = quorvane::daemon_state;
  struct Case {
    const char* what;
    bool second_refused;            // the second rebuild: a cut refused for want of bwrap
    std::vector<std::string> shells;  // what each new shell was typed, in spawn order
  };
  const Case cases[] = {
      {"two rebuilds in a row", false, {"", "one\ntwo\n"}},
      {"the second rebuild refused", true, {"one\ntwo\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tabs_.clear();
    spawned_.clear();
    shells_.clear();
    SetUp();
    tabs_[1].locked = false;
    ctx_.reload_preferences = [] {};
    ctx_.bwrap_found = [] { return false; };
    Gate gate;
    ctx_.end_processes = [&](const qh::TabProcesses& p) {
      if (p.tab_id == "id-b") gate.reach_and_wait();
      return std::vector<pid_t>{};
    };
    qds::SharedState shared;
    auto type = [&](std::string_view text) {
      shared.data().with([&](qds::SharedStateData& d) {
        ASSERT_TRUE(qds::queue_input(d, {"id-b", std::vector<std::uint8_t>(text.begin(), text.end())}, 7));
      });
    };
    auto switch_agent = [&] {
      shared.data().with([&](qds::SharedStateData& d) {
        qds::queue_for<&qds::PendingRequests::ssh_agent_requests>(d, "id-b").push_back({"id-b", std::nullopt});
      });
    };
    auto toggle_cut = [&] {
      shared.data().with([&](qds::SharedStateData& d) {
        qds::queue_for<&qds::PendingRequests::net_requests>(d, "id-b").push_back({"id-b", std::nullopt});
      });
    };

    type("before\n");
    switch_agent();
    (void)qh::apply_pending_requests(tabs_, active_, shared, ctx_);
    ASSERT_TRUE(gate.wait_reached());  // the first rebuild's job ends the old programs
    type("one\n");
    if (c.second_refused) {
      toggle_cut();
    } else {
      switch_agent();
    }
    type("two\n");
    (void)qh::apply_pending_requests(tabs_, active_, shared, ctx_);
    gate.release();
    const auto deadline = std::chrono::steady_clock::now() + qh::testing::kJobsBound;
    while (!ctx_.jobs->idle() && std::chrono::steady_clock::now() < deadline) {
      (void)ctx_.jobs->wait_done(std::chrono::milliseconds(50));
      (void)qh::apply_pending_requests(tabs_, active_, shared, ctx_);
    }
    ASSERT_TRUE(ctx_.jobs->idle());

    EXPECT_EQ(typed_into(*b_channel_), "before\n");
    ASSERT_EQ(shells_.size(), c.shells.size());
    for (std::size_t i = 0; i < shells_.size(); ++i) EXPECT_EQ(typed_into(*shells_[i]), c.shells[i]) << "shell " << i;
  }
}
