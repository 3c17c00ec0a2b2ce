// The request step: the fixed order of kinds, id resolution, close rules,
// activation, input routing, creation and renames moving per-tab files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <fmt/format.h>

#include <atomic>
#include <map>
#include <cstring>
#include <mutex>
#include <future>
#include <thread>

#include "fake_proc.h"
#include "headless/request_settings.h"
#include "headless/request_step.h"
#include "headless/shell_folder.h"
#include "headless/tab_env.h"
#include "tab_jobs_support.h"
#include "lib/process_flags.h"
#include "lib/reaper_reports.h"
#include "lib/state_file.h"
#include "storage/preferences.h"
#include "support/fake_looks.h"

namespace qh = quorvane::headless;
namespace qds = quorvane::daemon_state;
namespace fs = std::filesystem;

namespace {

// A tab record without a program: its event loop is a bare channel whose
// messages the test reads back.
qh::Tab fake_tab(const std::string& id, const std::string& name, std::shared_ptr<qh::LoopChannel>* channel = nullptr) {
  qh::Tab t;
  t.id = qds::make_shared_text(id);
  t.name = qds::make_shared_text(name);
  auto ch = std::make_shared<qh::LoopChannel>(quorvane::lib::UniqueFd());
  t.event_loop = qh::EventLoopSender(ch);
  if (channel) *channel = ch;
  t.child_pid = -1;
  return t;
}

std::vector<std::string> names(const std::vector<qh::Tab>& tabs) {
  std::vector<std::string> out;
  for (const auto& t : tabs) out.push_back(*t.name);
  return out;
}

std::string input_of(qh::LoopChannel& ch) {
  std::string out;
  for (auto& m : ch.take_all()) {
    if (m.kind == qh::LoopMessage::Kind::Input) out.append(m.bytes.begin(), m.bytes.end());
  }
  return out;
}

bool got_shutdown(qh::LoopChannel& ch) {
  for (auto& m : ch.take_all()) {
    if (m.kind == qh::LoopMessage::Kind::Shutdown) return true;
  }
  return false;
}

class RequestStep : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder of each run's own: the daemon's preference store keeps what
    // it said of a folder's failures for as long as the process lives.
    static int runs = 0;
    root_ = fs::temp_directory_path() / ("qv-step-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                                         std::to_string(++runs));
    fs::remove_all(root_);
    fs::create_directories(root_);
    ctx_.state_root = root_ / "state";
    ctx_.config_root = root_ / "config";
    ctx_.reload_preferences = [] {};
    ctx_.log = [](qh::LogLevel, std::string_view, const std::string&) {};
    ctx_.spawn_tab = [this](qh::TabSpawnInputs in) -> std::optional<qh::Tab> {
      spawned_.push_back(in);
      if (fail_spawn_) return std::nullopt;
      return fake_tab(in.state.id, in.state.name);
    };
    ctx_.proc = &proc_;
  }
  void TearDown() override { fs::remove_all(root_); }

  // One pass, then the passes that finish what it started on the tabs' jobs.
  bool step() {
    const bool any = qh::apply_pending_requests(tabs_, active_, shared_, ctx_);
    qh::testing::run_tab_jobs(tabs_, active_, ctx_);
    return any;
  }

  fs::path root_;
  qds::SharedState shared_;
  quorvane::headless::testing::FakeProc proc_;
  qh::RequestStepContext ctx_;
  std::vector<qh::Tab> tabs_;
  std::size_t active_ = 0;
  std::vector<qh::TabSpawnInputs> spawned_;
  bool fail_spawn_ = false;
};

}  // namespace

TEST_F(RequestStep, EmptyStepReturnsFalseAndChangesNothing) {
  tabs_.push_back(fake_tab("a", "A"));
  EXPECT_FALSE(step());
  EXPECT_EQ(names(tabs_), std::vector<std::string>{"A"});
}

// A rename queued for tab C and a close of the lower-index tab A in the same
// step: the rename applies to C (now at index 1), not to whichever tab
// takes C's old place.
TEST_F(RequestStep, RenameAndCloseOfALowerIndexInOneStepHitTheRightTabs) {
  std::shared_ptr<qh::LoopChannel> cha, chb, chc;
  tabs_.push_back(fake_tab("a", "A", &cha));
  tabs_.push_back(fake_tab("b", "B", &chb));
  tabs_.push_back(fake_tab("c", "C", &chc));
  qds::queue_request(shared_, [](qds::PendingRequests& r) {
    r.input_requests.push_back({"c", {'x'}});
    r.close_requests.push_back("a");
    r.rename_requests.push_back({"c", "renamed"});
  });
  EXPECT_TRUE(step());
  EXPECT_EQ(names(tabs_), (std::vector<std::string>{"B", "renamed"}));
  EXPECT_TRUE(got_shutdown(*cha));
  EXPECT_EQ(input_of(*chc), "x");
  EXPECT_EQ(input_of(*chb), "");
}

TEST_F(RequestStep, RenameThenCloseOfTheSameTab) {
  tabs_.push_back(fake_tab("a", "A"));
  tabs_.push_back(fake_tab("b", "B"));
  qds::queue_request(shared_, [](qds::PendingRequests& r) {
    r.close_requests.push_back("b");
    r.rename_requests.push_back({"b", "gone"});
    r.rename_requests.push_back({"a", "kept"});
  });
  step();
  EXPECT_EQ(names(tabs_), std::vector<std::string>{"kept"});
}

// A close that waits behind its tab's job (a rebuild in flight) takes what
// the tab is asked after it along: a rename or an activation asked later
// never applies before the close, while other tabs' requests are not held.
TEST_F(RequestStep, WhatATabIsAskedAfterItsCloseGoesWithIt) {
  tabs_.push_back(fake_tab("a", "A"));
  tabs_.push_back(fake_tab("b", "B"));
  tabs_.push_back(fake_tab("c", "C"));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ctx_.jobs->start("b", {}, [released](const std::atomic<bool>&) -> qh::TabStepFn {
    released.wait();
    return [](std::vector<qh::Tab>&, std::size_t&, qh::RequestStepContext&) {};
  });
  shared_.data().with([](qds::SharedStateData& d) {
    qds::queue_for<&qds::PendingRequests::close_requests>(d, "b").push_back("b");
    qds::queue_for<&qds::PendingRequests::rename_requests>(d, "b").push_back({"b", "renamed"});
    qds::queue_for<&qds::PendingRequests::activate_request>(d, "b") = "b";
    qds::queue_for<&qds::PendingRequests::rename_requests>(d, "c").push_back({"c", "C2"});
  });
  EXPECT_TRUE(qh::apply_pending_requests(tabs_, active_, shared_, ctx_));
  EXPECT_EQ(names(tabs_), (std::vector<std::string>{"A", "B", "C2"}));
  EXPECT_EQ(active_, 0u);
  release.set_value();
  qh::testing::run_tab_jobs(tabs_, active_, ctx_);
  EXPECT_EQ(names(tabs_), (std::vector<std::string>{"A", "C2"}));
  EXPECT_EQ(active_, 0u);
  // Once it is closed, nothing is dropped for a tab of that id any more.
  EXPECT_FALSE(ctx_.jobs->closing("b"));
}

// A network change asked after a close that waits behind the tab's job goes
// with the tab: its waiting client hears the tab is gone (the route's 404),
// as it would had the close been made already, not that it failed.
TEST_F(RequestStep, ANetworkChangeAskedAfterAWaitingCloseHearsTheTabIsGone) {
  using qds::ChangeVerdict;
  tabs_.push_back(fake_tab("a", "A"));
  tabs_.push_back(fake_tab("b", "B"));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ctx_.jobs->start("b", {}, [released](const std::atomic<bool>&) -> qh::TabStepFn {
    released.wait();
    return [](std::vector<qh::Tab>&, std::size_t&, qh::RequestStepContext&) {};
  });
  auto [cut, cut_wait] = qds::make_change_pair();
  auto [allow, allow_wait] = qds::make_change_pair();
  shared_.data().with([](qds::SharedStateData& d) {
    qds::queue_for<&qds::PendingRequests::close_requests>(d, "b").push_back("b");
  });
  EXPECT_TRUE(qh::apply_pending_requests(tabs_, active_, shared_, ctx_));
  // The queue holds the only promises, as a route leaves them.
  shared_.data().with([&cut = cut, &allow = allow](qds::SharedStateData& d) {
    qds::queue_for<&qds::PendingRequests::net_requests>(d, "b").push_back({"b", true, std::move(cut)});
    qds::queue_for<&qds::PendingRequests::net_allow_requests>(d, "b").push_back(
        {"b", {}, {"example.com"}, {}, std::move(allow)});
  });
  EXPECT_TRUE(qh::apply_pending_requests(tabs_, active_, shared_, ctx_));
  qds::tell_settled(ctx_.settled);
  for (const qds::ChangeWait* w : {&cut_wait, &allow_wait}) {
    const std::optional<qds::ChangeOutcome> told = w->wait(std::chrono::milliseconds(0));
    ASSERT_TRUE(told);
    EXPECT_EQ(told->verdict, ChangeVerdict::kTabGone);
    EXPECT_EQ(told->reason, qh::kChangeTabGone);
  }
  release.set_value();
  qh::testing::run_tab_jobs(tabs_, active_, ctx_);
  EXPECT_EQ(names(tabs_), std::vector<std::string>{"A"});
}

// Two tabs, and both closed: the one whose close was asked first goes
// (after its job, whichever job ends first), the other stays as the last
// tab, and what the staying tab is asked meanwhile applies to it.
TEST_F(RequestStep, OfTwoTabsClosedTheOneClosedFirstGoesAndTheOtherIsKeptWhole) {
  for (const bool other_busy : {false, true}) {
    SCOPED_TRACE(other_busy);
    tabs_.clear();
    active_ = 0;
    tabs_.push_back(fake_tab("a", "A"));
    tabs_.push_back(fake_tab("b", "B"));
    std::promise<void> release_b, release_a;
    auto hold = [&](const std::string& id, std::promise<void>& release) {
      ctx_.jobs->start(id, {}, [released = release.get_future().share()](const std::atomic<bool>&) -> qh::TabStepFn {
        released.wait();
        return [](std::vector<qh::Tab>&, std::size_t&, qh::RequestStepContext&) {};
      });
    };
    hold("b", release_b);
    if (other_busy) hold("a", release_a);
    shared_.data().with([](qds::SharedStateData& d) {
      qds::queue_for<&qds::PendingRequests::close_requests>(d, "b").push_back("b");
      qds::queue_for<&qds::PendingRequests::close_requests>(d, "a").push_back("a");
    });
    EXPECT_TRUE(qh::apply_pending_requests(tabs_, active_, shared_, ctx_));
    shared_.data().with([](qds::SharedStateData& d) {
      qds::queue_for<&qds::PendingRequests::rename_requests>(d, "a").push_back({"a", "A2"});
    });
    EXPECT_TRUE(qh::apply_pending_requests(tabs_, active_, shared_, ctx_));
    // The other tab's job ends first when it has one.
    if (other_busy) {
      release_a.set_value();
      const auto deadline = std::chrono::steady_clock::now() + qh::testing::kJobsBound;
      while (ctx_.jobs->busy("a")) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the job did not finish";
        (void)ctx_.jobs->wait_done(std::chrono::milliseconds(50));
        (void)qh::finish_tab_jobs(tabs_, active_, ctx_);
      }
    }
    release_b.set_value();
    qh::testing::run_tab_jobs(tabs_, active_, ctx_);
    EXPECT_EQ(names(tabs_), std::vector<std::string>{"A2"});
    EXPECT_FALSE(ctx_.jobs->any_closing());
  }
}

TEST_F(RequestStep, ClosesDeduplicateAndNeverCloseTheLastTab) {
  tabs_.push_back(fake_tab("a", "A"));
  tabs_.push_back(fake_tab("b", "B"));
  tabs_.push_back(fake_tab("c", "C"));
  qds::queue_request(shared_, [](qds::PendingRequests& r) { r.close_requests = {"c", "a", "c"}; });
  step();
  EXPECT_EQ(names(tabs_), std::vector<std::string>{"B"});

  qds::queue_request(shared_, [](qds::PendingRequests& r) { r.close_requests = {"b"}; });
  step();
  EXPECT_EQ(names(tabs_), std::vector<std::string>{"B"});
}

TEST_F(RequestStep, ClosingBothOfTwoTabsClosesOnlyTheSecond) {
  tabs_.push_back(fake_tab("a", "A"));
  tabs_.push_back(fake_tab("b", "B"));
  qds::queue_request(shared_, [](qds::PendingRequests& r) { r.close_requests = {"a", "b"}; });
  step();
  EXPECT_EQ(names(tabs_), std::vector<std::string>{"A"});
}

TEST_F(RequestStep, ClosingTheFrontTabBringsItsSuccessorToTheFront) {
  struct Case {
    std::string close;
    std::size_t active_before;
    std::size_t active_after;
    std::string front_after;
    bool stamped;
  };
  const Case cases[] = {
      {"b", 1, 1, "C", true},   // the tab that moved into B's place
      {"c", 2, 1, "B", true},   // the new last tab
      {"a", 1, 0, "B", false},  // a tab before the front one: the index moves down
      {"c", 0, 0, "A", false},  // a tab after the front one: unchanged
  };
  for (const auto& c : cases) {
    tabs_.clear();
    tabs_.push_back(fake_tab("a", "A"));
    tabs_.push_back(fake_tab("b", "B"));
    tabs_.push_back(fake_tab("c", "C"));
    active_ = c.active_before;
    qds::queue_request(shared_, [&](qds::PendingRequests& r) { r.close_requests = {c.close}; });
    step();
    EXPECT_EQ(active_, c.active_after) << c.close;
    EXPECT_EQ(*tabs_[active_].name, c.front_after) << c.close;
    EXPECT_EQ(tabs_[active_].last_used_at.has_value(), c.stamped) << c.close;
  }
}

TEST_F(RequestStep, ActivateStampsTheNewFrontTabAndFoldsTheOldOnesTime) {
  tabs_.push_back(fake_tab("a", "A"));
  tabs_.push_back(fake_tab("b", "B"));
  tabs_[0].active_since = std::chrono::steady_clock::now() - std::chrono::seconds(3);
  tabs_[1].carried_text = "restored";
  qds::queue_request(shared_, [](qds::PendingRequests& r) { r.activate_request = "b"; });
  step();
  EXPECT_EQ(active_, 1u);
  EXPECT_FALSE(tabs_[0].active_since);
  EXPECT_GE(tabs_[0].active_time, std::chrono::seconds(3));
  EXPECT_TRUE(tabs_[1].last_used_at);
  EXPECT_TRUE(tabs_[1].active_since);
  EXPECT_EQ(tabs_[1].carried_text.read(), nullptr);  // shown once

  // Activating the front tab again changes nothing.
  tabs_[1].last_used_at = 1;
  qds::queue_request(shared_, [](qds::PendingRequests& r) { r.activate_request = "b"; });
  step();
  EXPECT_EQ(tabs_[1].last_used_at, 1u);
}

TEST_F(RequestStep, RequestsForAGoneTabAreDropped) {
  std::shared_ptr<qh::LoopChannel> ch;
  tabs_.push_back(fake_tab("a", "A", &ch));
  qds::queue_request(shared_, [](qds::PendingRequests& r) {
    r.input_requests.push_back({"zz", {'x'}});
    r.rename_requests.push_back({"zz", "n"});
    r.activate_request = "zz";
    r.lock_requests.push_back({"zz", true});
  });
  EXPECT_TRUE(step());
  EXPECT_EQ(input_of(*ch), "");
  EXPECT_EQ(names(tabs_), std::vector<std::string>{"A"});
  EXPECT_FALSE(tabs_[0].locked);
}

TEST_F(RequestStep, InputToALockedTabIsRefusedAfterTheLockInTheSameStep) {
  std::shared_ptr<qh::LoopChannel> ch;
  tabs_.push_back(fake_tab("a", "A", &ch));
  qds::queue_request(shared_, [](qds::PendingRequests& r) {
    r.input_requests.push_back({"a", {'x'}});
    r.lock_requests.push_back({"a", true});
  });
  step();
  EXPECT_TRUE(tabs_[0].locked);
  EXPECT_EQ(input_of(*ch), "");
}

TEST_F(RequestStep, CreateNamesSkipNamesInUseAndUseEachRequestsOwnDirectory) {
  tabs_.push_back(fake_tab("a", "Terminal"));
  tabs_.push_back(fake_tab("b", "Terminal 2"));
  tabs_[0].cwd = "/front/dir";
  const auto dir = root_ / "work";
  fs::create_directories(dir);
  std::ofstream(root_ / "file") << "x";
  qds::queue_request(shared_, [&](qds::PendingRequests& r) {
    r.create_requests.push_back({});
    r.create_requests.push_back({dir.string()});
    r.create_requests.push_back({(root_ / "file").string()});
    r.create_requests.push_back({"inherit"});
  });
  step();
  ASSERT_EQ(spawned_.size(), 4u);
  EXPECT_EQ(names(tabs_), (std::vector<std::string>{"Terminal", "Terminal 2", "Terminal 3", "Terminal 4",
                                                    "Terminal 5", "Terminal 6"}));
  EXPECT_EQ(spawned_[0].state.cwd, "/front/dir");
  EXPECT_EQ(spawned_[1].state.cwd, dir.string());
  EXPECT_EQ(spawned_[2].state.cwd, "/front/dir");  // a regular file inherits
  EXPECT_EQ(spawned_[3].state.cwd, "/front/dir");
  for (const auto& in : spawned_) {
    EXPECT_EQ(in.state.id.size(), 36u);
    EXPECT_EQ(in.state.id[14], '4');
    EXPECT_EQ(in.env.at("NO_COLOR"), "1");
    EXPECT_EQ(in.env.at("CLICOLOR"), "0");
    EXPECT_EQ(in.env.at("_TAB_ID"), in.state.id);
  }
  EXPECT_EQ(active_, 0u);  // new tabs stay in the background
}

// Each creation's tab carries the id its answer named, in whatever folder
// it starts: its own, or the front tab's when its own is no directory.
TEST_F(RequestStep, EachCreatedTabCarriesTheIdItsAnswerNamed) {
  tabs_.push_back(fake_tab("a", "Terminal"));
  tabs_[0].cwd = "/front/dir";
  const auto dir = root_ / "work";
  fs::create_directories(dir);
  qds::queue_request(shared_, [&](qds::PendingRequests& r) {
    r.create_requests.push_back({dir.string(), {}, "id-own-folder"});
    r.create_requests.push_back({(root_ / "missing").string(), {}, "id-fell-back"});
    r.create_requests.push_back({std::nullopt, {}, "id-inherited"});
  });
  step();
  ASSERT_EQ(spawned_.size(), 3u);
  std::vector<std::string> ids;
  for (const auto& t : tabs_) ids.push_back(*t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "id-own-folder", "id-fell-back", "id-inherited"}));
  EXPECT_EQ(spawned_[0].state.cwd, dir.string());
  EXPECT_EQ(spawned_[1].state.cwd, "/front/dir");
  for (const auto& in : spawned_) EXPECT_EQ(in.env.at("_TAB_ID"), in.state.id);
}

TEST_F(RequestStep, NewTabsGetTheLiveMasterToken) {
  std::string live = "first-token";
  ctx_.master_token = [&live] { return live; };
  qds::queue_request(shared_, [](qds::PendingRequests& r) { r.create_requests.push_back({}); });
  step();
  live = "after-reset";
  qds::queue_request(shared_, [](qds::PendingRequests& r) { r.create_requests.push_back({}); });
  step();
  ASSERT_EQ(spawned_.size(), 2u);
  EXPECT_EQ(spawned_[0].env.at(std::string(qh::kEnvApiToken)), "first-token");
  EXPECT_EQ(spawned_[1].env.at(std::string(qh::kEnvApiToken)), "after-reset");
}

TEST_F(RequestStep, FailedPreferencesSaveIsLogged) {
  std::vector<std::string> logged;
  ctx_.log = [&logged](qh::LogLevel level, std::string_view, const std::string& m) {
    if (level == qh::LogLevel::Error) logged.push_back(m);
  };
  // A regular file where the configuration directory should be.
  std::ofstream(root_ / "not-a-dir") << "x";
  ctx_.config_root = root_ / "not-a-dir";
  const bool was = quorvane::lib::relay_forced().load();
  qds::queue_request(shared_, [](qds::PendingRequests& r) { r.relay_mode_request = true; });
  step();
  quorvane::lib::relay_forced().store(was);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("preferences: could not save the relay mode; it will be retried: ", 0),
            0u)
      << logged[0];
}

TEST_F(RequestStep, FailedCreateLeavesNoTab) {
  tabs_.push_back(fake_tab("a", "A"));
  fail_spawn_ = true;
  qds::queue_request(shared_, [](qds::PendingRequests& r) { r.create_requests.push_back({}); });
  EXPECT_TRUE(step());
  EXPECT_EQ(tabs_.size(), 1u);
}

// A creation that throws is logged once as a warning with its cause, and
// the next creation of the same step still happens.
TEST_F(RequestStep, CreateThatThrowsIsLoggedAndTheNextGoesOn) {
  std::vector<std::pair<qh::LogLevel, std::string>> logged;
  ctx_.log = [&](qh::LogLevel level, std::string_view, const std::string& m) { logged.emplace_back(level, m); };
  int calls = 0;
  ctx_.spawn_tab = [&](qh::TabSpawnInputs in) -> std::optional<qh::Tab> {
    if (++calls == 1) throw std::runtime_error("out of terminals");
    return fake_tab(in.state.id, in.state.name);
  };
  tabs_.push_back(fake_tab("a", "Terminal 0"));
  qds::queue_request(shared_, [](qds::PendingRequests& r) {
    r.create_requests.push_back({});
    r.create_requests.push_back({});
  });
  EXPECT_TRUE(step());
  EXPECT_EQ(names(tabs_), (std::vector<std::string>{"Terminal 0", "Terminal 1"}));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].first, qh::LogLevel::Warn);
  EXPECT_EQ(logged[0].second, "headless: pty spawn failed for 'Terminal 1': out of terminals");
}

TEST_F(RequestStep, RenameMovesPerTabFilesUnlessReadOnly) {
  namespace ql = quorvane::lib;
  for (bool read_only : {false, true}) {
    fs::remove_all(ctx_.state_root);
    fs::create_directories(ql::per_tab_state_dir(ctx_.state_root));
    for (auto kind : {ql::PerTabKind::Output, ql::PerTabKind::Uptime, ql::PerTabKind::Tokens}) {
      std::ofstream(ql::per_tab_state_path(ctx_.state_root, kind, "old")) << "{}";
    }
    ctx_.read_only = read_only;
    tabs_.clear();
    tabs_.push_back(fake_tab("a", "old"));
    qds::queue_request(shared_, [](qds::PendingRequests& r) { r.rename_requests.push_back({"a", "new"}); });
    step();
    EXPECT_EQ(*tabs_[0].name, "new");
    for (auto kind : {ql::PerTabKind::Output, ql::PerTabKind::Uptime, ql::PerTabKind::Tokens}) {
      EXPECT_EQ(fs::exists(ql::per_tab_state_path(ctx_.state_root, kind, "new")), !read_only);
      EXPECT_EQ(fs::exists(ql::per_tab_state_path(ctx_.state_root, kind, "old")), read_only);
    }
  }
}

// However many renames a pass applies, in however many batches, each
// tab's files move once, from the name they are under to the tab's last
// name, and the pass hands all its moves over at once.
TEST_F(RequestStep, RenamesOfAPassMoveEachTabsFilesOnceToItsLastName) {
  namespace ql = quorvane::lib;
  std::vector<std::vector<qh::TabFileMove>> handed;
  ctx_.move_tab_files = [&](const std::vector<qh::TabFileMove>& moves, const std::vector<qh::Tab>&, std::size_t) {
    handed.push_back(moves);
    ql::move_per_tab_files(ctx_.state_root, qh::file_moves_of(moves));
  };
  fs::create_directories(ql::per_tab_state_dir(ctx_.state_root));
  std::ofstream(ql::output_state_path(ctx_.state_root, "a")) << "\"a's text\"";
  tabs_.push_back(fake_tab("a", "a"));
  tabs_.push_back(fake_tab("b", "b"));
  shared_.data().with([](qds::SharedStateData& d) {
    // A lock after a rename of the same tab closes the batch: the renames
    // come in many batches of one pass.
    for (int i = 0; i < 100; ++i) {
      qds::queue_for<&qds::PendingRequests::rename_requests>(d, "a").push_back({"a", "a" + std::to_string(i)});
      qds::queue_for<&qds::PendingRequests::lock_requests>(d, "a").push_back({"a", i % 2 == 0});
    }
    qds::queue_for<&qds::PendingRequests::rename_requests>(d, "b").push_back({"b", "b1"});
    qds::queue_for<&qds::PendingRequests::rename_requests>(d, "b").push_back({"b", "b"});  // back again
  });
  qds::wake_main_loop(shared_);
  step();
  EXPECT_EQ(names(tabs_), (std::vector<std::string>{"a99", "b"}));
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0], (std::vector<qh::TabFileMove>{{"a", {"a", "a99"}}, {"b", {"b", "b"}}}));
  std::ifstream moved(ql::output_state_path(ctx_.state_root, "a99"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), "\"a's text\"");
  for (const std::string gone : {"a", "a0", "a98"}) {
    EXPECT_FALSE(fs::exists(ql::output_state_path(ctx_.state_root, gone))) << gone;
  }
}

// A tab renamed to the name another tab leaves in the same pass, and two
// tabs swapping names: each tab's files follow it, none takes the other's.
TEST_F(RequestStep, RenamesThatPassNamesBetweenTabsKeepEachTabsFiles) {
  namespace ql = quorvane::lib;
  fs::create_directories(ql::per_tab_state_dir(ctx_.state_root));
  for (const std::string name : {"a", "b", "c", "d"}) {
    std::ofstream(ql::output_state_path(ctx_.state_root, name)) << '"' << name << "'s text\"";
  }
  tabs_.push_back(fake_tab("a", "a"));
  tabs_.push_back(fake_tab("b", "b"));
  tabs_.push_back(fake_tab("c", "c"));
  tabs_.push_back(fake_tab("d", "d"));
  shared_.data().with([](qds::SharedStateData& d) {
    auto rename = [&](const char* id, const char* name) {
      qds::queue_for<&qds::PendingRequests::rename_requests>(d, id).push_back({id, name});
    };
    rename("a", "z");  // a's first move, to a name of its own
    rename("b", "x");  // b leaves "b"...
    rename("a", "b");  // ...and a takes it
    rename("c", "d");  // c and d swap
    rename("d", "c");
  });
  step();
  EXPECT_EQ(names(tabs_), (std::vector<std::string>{"b", "x", "d", "c"}));
  const std::vector<std::pair<std::string, std::string>> held = {{"b", "a"}, {"x", "b"}, {"d", "c"}, {"c", "d"}};
  for (const auto& [name, was] : held) {
    std::ifstream file(ql::output_state_path(ctx_.state_root, name));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), '"' + was + "'s text\"") << name;
  }
}

// The preferences file is written once for all the daemon-wide changes a
// pass applies (a flood of environment changes, a claude-only switch), and
// it holds the last of each.
TEST_F(RequestStep, APassWritesThePreferencesOnceForAllItsChanges) {
  const fs::path folder = quorvane::storage::user_preferences_path(ctx_.config_root).parent_path();
  fs::create_directories(folder);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_CREATE), 0);
  const qh::OrderedEnv before = qh::global_tab_env();
  tabs_.push_back(fake_tab("a", "A"));
  qds::queue_request(shared_, [](qds::PendingRequests& r) {
    for (int i = 0; i < 50; ++i) r.env_requests.push_back({std::nullopt, {{"FLOOD", std::to_string(i)}}, {}});
    r.claude_only_request = true;
  });
  step();
  // Every crash-safe write begins with a temporary file of its own name.
  int written = 0;
  alignas(inotify_event) char buffer[65536];
  for (long n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len > 0 && std::string_view(event->name).starts_with(".preferences.json.")) ++written;
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  EXPECT_EQ(written, 1);
  const quorvane::model::Preferences stored =
      quorvane::storage::load_preferences(ctx_.config_root, root_ / "no-system-file");
  EXPECT_EQ(stored.tab_env.at("FLOOD"), "49");
  EXPECT_TRUE(stored.claude_only);
  qh::set_global_tab_env(before);
}

TEST_F(RequestStep, SimpleSettingKindsChangeTheirTab) {
  tabs_.push_back(fake_tab("a", "A"));
  tabs_[0].share_token_rw = qds::make_shared_text("rw");
  qds::queue_request(shared_, [](qds::PendingRequests& r) {
    r.badge_requests.push_back({"a", "B1"});
    r.bg_color_requests.push_back({"a", "#112233"});
    r.context_requests.push_back({"a", "ctx"});
    r.rotate_token_requests.push_back("a");
    r.meta_requests.push_back({"a", "k", "v"});
    r.env_requests.push_back({"a", {{"X", "1"}, {"Y", "2"}}, {"X"}});
  });
  step();
  const auto& t = tabs_[0];
  EXPECT_EQ(t.badge, "B1");
  EXPECT_EQ(t.bg_color, "#112233");
  EXPECT_EQ(**t.context, "ctx");
  EXPECT_EQ(*t.share_token_rw, "");
  EXPECT_EQ(t.meta.at("k"), "v");
  EXPECT_FALSE(t.tab_env.count("X"));
  EXPECT_EQ(t.tab_env.at("Y"), "2");
}

namespace {

// Control groups whose limit rewrite fails by throwing for one tab.
class ThrowingGroups final : public qh::TabGroupServices {
 public:
  std::vector<std::string> reapplied;
  void apply_limits(const std::string&, pid_t, const quorvane::model::TabResourceLimits&) override {}
  void reapply_limits(const std::string& id, pid_t, const quorvane::model::TabResourceLimits&) override {
    if (id == "a") throw std::bad_alloc();
    reapplied.push_back(id);
  }
  std::vector<pid_t> tab_pids(const std::string&) override { return {}; }
  void kill_tab(const std::string&) override {}
};

}  // namespace

// One request that fails while it is applied costs only itself: the
// requests after it, of its own kind and of every later kind, still apply,
// and the failure is logged with its kind.
TEST_F(RequestStep, AFailingRequestNeverDropsTheOthersOfItsPass) {
  ThrowingGroups groups;
  ctx_.groups = &groups;
  std::vector<std::string> errors;
  ctx_.log = [&](qh::LogLevel l, std::string_view, const std::string& m) {
    if (l == qh::LogLevel::Error) errors.push_back(m);
  };
  tabs_.push_back(fake_tab("a", "A"));
  tabs_.push_back(fake_tab("b", "B"));
  qds::queue_request(shared_, [](qds::PendingRequests& r) {
    qds::LimitsRequest fails{"a", {}};
    fails.patch.tasks_max = 10;
    qds::LimitsRequest next{"b", {}};
    next.patch.tasks_max = 20;
    r.limits_requests = {fails, next};
    r.resize_requests.push_back({"b", true, 100, 30});
    r.env_requests.push_back({"a", {{"K", "v"}}, {}});
    r.meta_requests.push_back({"a", "key", "value"});
    r.rename_requests.push_back({"a", "Renamed"});
  });
  step();
  EXPECT_EQ(groups.reapplied, std::vector<std::string>{"b"});
  EXPECT_EQ(tabs_[1].limits.tasks_max, std::optional<std::uint64_t>(20));
  EXPECT_EQ(tabs_[1].pinned_cols, std::optional<std::uint16_t>(100));
  EXPECT_EQ(tabs_[0].tab_env.at("K"), "v");
  EXPECT_EQ(tabs_[0].meta.at("key"), "value");
  EXPECT_EQ(*tabs_[0].name, "Renamed");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "main loop: a limits request failed: std::bad_alloc");
}

TEST(MetaEntry, SixteenKeysAtMost) {
  std::map<std::string, std::string> meta;
  for (int i = 0; i < 20; ++i) qh::apply_meta_entry(meta, "k" + std::to_string(i), "v");
  EXPECT_EQ(meta.size(), 16u);
  qh::apply_meta_entry(meta, "k3", "changed");
  EXPECT_EQ(meta.at("k3"), "changed");
  qh::apply_meta_entry(meta, "k3", std::nullopt);
  EXPECT_EQ(meta.size(), 15u);
}

namespace {

// The passes of the tests below: each begins with its share already spent,
// so that it starts exactly one queued tab and applies one queued close.
void begin_spent_pass(qh::RequestStepContext& ctx) {
  ctx.share.begin(std::chrono::steady_clock::now() - std::chrono::hours(1));
}

// Waits for a condition another thread brings about (a generous bound).
template <class F>
void wait_until_true(F&& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the condition never came";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

TEST_F(RequestStep, CreationsBeyondAPassShareWaitInOrderWhileOtherTabsInputGoesOn) {
  std::shared_ptr<qh::LoopChannel> ch;
  tabs_.push_back(fake_tab("a", "A", &ch));
  std::vector<std::string> dirs;
  for (int i = 0; i < 4; ++i) {
    dirs.push_back((root_ / ("d" + std::to_string(i))).string());
    fs::create_directories(dirs.back());
  }
  auto reservations = shared_.creation_reservations();
  qds::queue_request(shared_, [&](qds::PendingRequests& r) {
    for (const std::string& d : dirs) {
      r.create_requests.push_back({d, *reservations->reserve([](std::uint64_t) { return true; })});
    }
  });
  for (std::size_t pass = 1; pass <= dirs.size(); ++pass) {
    SCOPED_TRACE(pass);
    begin_spent_pass(ctx_);
    qds::queue_request(shared_, [&](qds::PendingRequests& r) {
      r.input_requests.push_back({"a", {static_cast<std::uint8_t>('0' + pass)}});
    });
    EXPECT_TRUE(step());
    // One more tab a pass, in the order asked; the other tab's input of the
    // pass is applied in it; the creations still queued hold their room.
    ASSERT_EQ(spawned_.size(), pass);
    EXPECT_EQ(spawned_.back().state.cwd, dirs[pass - 1]);
    EXPECT_EQ(*tabs_.back().name, fmt::format("Terminal {}", pass));
    EXPECT_EQ(input_of(*ch), std::string(1, static_cast<char>('0' + pass)));
    EXPECT_EQ(reservations->held(), dirs.size() - pass);
  }
  EXPECT_TRUE(ctx_.creations.empty());
}

TEST_F(RequestStep, ClosesBeyondAPassShareWaitInOrderAndWhatTheirTabsAreAskedAfterGoesWithThem) {
  std::shared_ptr<qh::LoopChannel> ch_a, ch_c;
  tabs_.push_back(fake_tab("a", "A", &ch_a));
  tabs_.push_back(fake_tab("b", "B"));
  tabs_.push_back(fake_tab("c", "C", &ch_c));
  tabs_.push_back(fake_tab("d", "D"));
  begin_spent_pass(ctx_);
  shared_.data().with([](qds::SharedStateData& d) {
    for (const char* id : {"b", "c", "d"}) qds::queue_for<&qds::PendingRequests::close_requests>(d, id).push_back(id);
  });
  step();
  // The pass closes one (the highest first); the others wait, marked.
  EXPECT_EQ(names(tabs_), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_TRUE(ctx_.jobs->closing("c"));
  // Asked after its close: goes with the tab. Another tab's input applies.
  shared_.data().with([](qds::SharedStateData& d) {
    qds::queue_for<&qds::PendingRequests::input_requests>(d, "c").push_back({"c", {'x'}});
    qds::queue_for<&qds::PendingRequests::rename_requests>(d, "c").push_back({"c", "C2"});
    qds::queue_for<&qds::PendingRequests::input_requests>(d, "a").push_back({"a", {'y'}});
  });
  begin_spent_pass(ctx_);
  step();
  EXPECT_EQ(names(tabs_), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(input_of(*ch_c), "");
  EXPECT_EQ(input_of(*ch_a), "y");
  begin_spent_pass(ctx_);
  step();
  EXPECT_EQ(names(tabs_), (std::vector<std::string>{"A"}));
  EXPECT_TRUE(ctx_.closes.empty());
  EXPECT_FALSE(ctx_.jobs->any_closing());
}

// Every queued creation's folder is looked into at once, side by side, and
// the tabs are listed in the order asked: one whose folder answered first
// waits for an earlier one whose look is under way, while other tabs' input
// goes on.
TEST_F(RequestStep, CreationsAreLookedIntoSideBySideAndListedInTheOrderAsked) {
  std::shared_ptr<qh::LoopChannel> ch;
  tabs_.push_back(fake_tab("a", "A", &ch));
  tabs_[0].cwd = root_.string();
  const fs::path plain = root_ / "plain";
  fs::create_directories(plain);
  // Told by the looks' watching thread: lives until the looks have ended.
  std::atomic<int> wakes{0};
  // The hung folders' looks answer only when the test says so.
  quorvane::test_support::FakeLooks hung;
  quorvane::lib::FolderLooks looks({[&](const std::string& path) -> quorvane::lib::Result<quorvane::lib::UniqueFd> {
    if (!path.starts_with("/hung")) return quorvane::lib::start_look_process(QV_REAPER_PATH, path);
    return hung.start(path);
  }});
  qh::SpawnContext spawn;
  spawn.folders = &looks;
  ctx_.spawn = &spawn;
  ctx_.wake = [&wakes] { ++wakes; };
  qds::queue_request(shared_, [&](qds::PendingRequests& r) {
    r.create_requests.push_back({"/hung/one"});
    r.create_requests.push_back({plain.string()});
    r.create_requests.push_back({"/hung/two"});
    r.create_requests.push_back({plain.string()});
  });
  step();
  // Asked at once, each started on the looks' own thread.
  wait_until_true([&] { return hung.count() == 2u; });
  EXPECT_EQ(hung.count(), 2u) << "every folder is looked into at once";
  // The ordinary folders answer while the hung ones hang; the other tab's
  // input goes on meanwhile.
  wait_until_true([&] {
    step();
    return spawned_.size() + ctx_.creations.ready.size() >= 2;
  });
  qds::queue_request(shared_, [](qds::PendingRequests& r) { r.input_requests.push_back({"a", {'1'}}); });
  step();
  EXPECT_EQ(input_of(*ch), "1");

  // The hung folders answer (or their bound passes): every tab is listed
  // in the order asked, named after its place.
  hung.enter_held(root_.string());
  wait_until_true([&] {
    step();
    return spawned_.size() == 4;
  });
  EXPECT_EQ(names(tabs_), (std::vector<std::string>{"A", "Terminal 1", "Terminal 2", "Terminal 3", "Terminal 4"}));
  std::vector<std::optional<std::string>> folders;
  for (const auto& in : spawned_) folders.push_back(in.state.cwd);
  EXPECT_EQ(folders, (std::vector<std::optional<std::string>>{"/hung/one", plain.string(), "/hung/two",
                                                               plain.string()}));
  for (const std::size_t i : {1u, 3u}) {
    // Entered by the descriptor its look handed over.
    ASSERT_TRUE(spawned_[i].folder);
    EXPECT_EQ(spawned_[i].folder->answer, quorvane::lib::FolderLook::Answer::kEntered);
  }
  EXPECT_TRUE(ctx_.creations.empty());
}

// A folder that never answers tells the loop once its bound has passed: its
// creation comes then, in the daemon's folder, without the loop asking, and
// so does an ordinary one asked after several such: in its own place, after
// one bound, not one each.
TEST_F(RequestStep, ACreationWhoseFolderNeverAnswersIsMadeAtItsBound) {
  tabs_.push_back(fake_tab("a", "A"));
  const fs::path plain = root_ / "plain";
  fs::create_directories(plain);
  std::atomic<int> wakes{0};
  quorvane::test_support::FakeLooks hung;
  quorvane::lib::FolderLooks looks({[&](const std::string& path) -> quorvane::lib::Result<quorvane::lib::UniqueFd> {
    if (!path.starts_with("/hung")) return quorvane::lib::start_look_process(QV_REAPER_PATH, path);
    return hung.start(path);
  }});
  qh::SpawnContext spawn;
  spawn.folders = &looks;
  ctx_.spawn = &spawn;
  ctx_.wake = [&wakes] { ++wakes; };
  qds::queue_request(shared_, [&](qds::PendingRequests& r) {
    for (int i = 0; i < 3; ++i) r.create_requests.push_back({"/hung/" + std::to_string(i)});
    r.create_requests.push_back({plain.string()});
  });
  step();
  EXPECT_TRUE(spawned_.empty());
  // The loop steps only when woken: by the ordinary folder's answer, then
  // by the hung ones' bound.
  int seen = 0;
  wait_until_true([&] {
    if (wakes.load() > seen) {
      seen = wakes.load();
      step();
    }
    return spawned_.size() == 4;
  });
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(spawned_[i].state.cwd, "/hung/" + std::to_string(i));
    ASSERT_TRUE(spawned_[i].folder);
    EXPECT_EQ(spawned_[i].folder->answer, quorvane::lib::FolderLook::Answer::kNoAnswer);
  }
  EXPECT_EQ(spawned_[3].state.cwd, plain.string());
  EXPECT_EQ(names(tabs_), (std::vector<std::string>{"A", "Terminal 1", "Terminal 2", "Terminal 3", "Terminal 4"}));
  hung.release();
}

// A creation that inherits takes the folder the front tab's shell is in at
// the moment it is looked into, as its own look through the shell's cwd
// link confirms it, not only once the folder watch has: a `cd` just made is
// followed at once. Where that look does not confirm the path read, the
// front tab's last good folder is taken, its look started beside the
// other's; a shell that has not moved, or a tab that keeps the folder it
// asked for, gives today's folder without a look through the link.
TEST_F(RequestStep, ACreationInheritsTheFolderTheFrontShellIsInNowAsItsOwnLookConfirms) {
  namespace ql = quorvane::lib;
  enum class Link { kNotAsked, kConfirms, kElsewhere, kNotDirectory, kEndsUnanswered, kNeverAnswers, kMovedOn };
  struct Case {
    std::string name;
    std::string shell_in;  // the shell's folder as /proc shows it, below the root
    Link link;             // what the look through its cwd link says
    bool asked_start = false;
    std::string inherited;
  };
  const std::vector<Case> cases = {
      {"the shell moved and its look confirms the new folder", "new", Link::kConfirms, false, "new"},
      {"the path read leads to another folder", "new", Link::kElsewhere, false, "old"},
      {"the folder is no directory any more", "new", Link::kNotDirectory, false, "old"},
      {"the look ends without an answer", "new", Link::kEndsUnanswered, false, "old"},
      {"the look does not answer in its bound", "new", Link::kNeverAnswers, false, "old"},
      {"the look reached the shell after it moved on", "new", Link::kMovedOn, false, "old"},
      {"the shell has not moved", "old", Link::kNotAsked, false, "old"},
      {"the front tab keeps the folder it asked for", "daemon", Link::kNotAsked, true, "asked"},
  };
  for (const char* name : {"old", "new", "other", "daemon", "asked"}) fs::create_directories(root_ / name);
  constexpr pid_t kShell = 4242;
  std::string shell_in;
  proc_.folders = [&](pid_t pid) -> std::optional<fs::path> {
    if (pid != kShell) return std::nullopt;
    return root_ / shell_in;
  };
  const std::string link = qh::shell_folder_link(proc_, kShell).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tabs_.clear();
    spawned_.clear();
    shell_in = c.shell_in;
    tabs_.push_back(fake_tab("a", "A"));
    qh::Tab& front = tabs_[0];
    front.child_pid = kShell;
    if (c.asked_start) {
      front.cwd = (root_ / "asked").string();
      front.start_folder = std::make_shared<qh::StartFolder>();
      front.start_folder->instead = root_ / "daemon";
      front.start_folder->word.store(qh::StartFolder::Word::kNotEntered);
    } else {
      // The folder its last look confirmed.
      front.cwd = (root_ / "old").string();
      struct stat st{};
      ASSERT_EQ(::stat(front.cwd->c_str(), &st), 0);
      front.folder_check.seed(kShell, *front.cwd, ql::FolderIdentity{st.st_dev, st.st_ino});
    }

    std::mutex mu;
    std::vector<std::string> opened;
    quorvane::test_support::FakeLooks hung;
    // A look through the link says what the case says, of the folder it
    // names.
    auto says = [](ql::FolderLookWord word, const fs::path& named, bool hand_over) -> ql::Result<ql::UniqueFd> {
      int ends[2];
      if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return ql::make_error("socketpair");
      ql::UniqueFd ours(ends[0]);
      ql::UniqueFd theirs(ends[1]);
      struct stat st{};
      if (!named.empty() && ::stat(named.c_str(), &st) != 0) return ql::make_error("stat");
      const ql::FolderLookFound id{major(st.st_dev), minor(st.st_dev), st.st_ino};
      ql::UniqueFd dir(hand_over ? ::open(named.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1);
      if (!quorvane::test_support::tell_found(theirs.get(), word, id, named.string(), dir.get())) {
        return ql::make_error("sendmsg");
      }
      return ours;
    };
    ql::FolderLooks looks({[&](const std::string& path) -> ql::Result<ql::UniqueFd> {
      {
        std::lock_guard<std::mutex> g(mu);
        opened.push_back(path);
      }
      if (path != link) return ql::start_look_process(QV_REAPER_PATH, path);
      switch (c.link) {
        case Link::kConfirms:
          return says(ql::FolderLookWord::entered, root_ / "new", true);
        case Link::kElsewhere:
          return says(ql::FolderLookWord::elsewhere, root_ / "new", false);
        case Link::kNotDirectory:
          return says(ql::FolderLookWord::not_directory, {}, false);
        case Link::kMovedOn:
          return says(ql::FolderLookWord::entered, root_ / "other", true);
        case Link::kEndsUnanswered: {
          auto ours = hung.start(path);
          hung.release();
          return ours;
        }
        case Link::kNotAsked:
        case Link::kNeverAnswers:
          break;
      }
      return hung.start(path);
    }});
    qh::SpawnContext spawn;
    spawn.folders = &looks;
    ctx_.spawn = &spawn;
    qds::queue_request(shared_, [](qds::PendingRequests& r) { r.create_requests.push_back({}); });
    step();
    if (c.link == Link::kNeverAnswers) {
      // The last good folder is looked into beside the link, not after it:
      // the creation waits one bound in all.
      ASSERT_EQ(ctx_.creations.size(), 1u);
      EXPECT_TRUE(ctx_.creations.waiting.begin()->second.fallback_look);
      wait_until_true([&] {
        std::lock_guard<std::mutex> g(mu);
        return opened.size() == 2u;
      });
      EXPECT_TRUE(spawned_.empty());
    }
    wait_until_true([&] {
      step();
      return !spawned_.empty();
    });
    hung.release();
    ASSERT_EQ(spawned_.size(), 1u);
    EXPECT_EQ(spawned_[0].state.cwd, (root_ / c.inherited).string());
    ASSERT_TRUE(spawned_[0].folder);
    EXPECT_EQ(spawned_[0].folder->answer, ql::FolderLook::Answer::kEntered);
    EXPECT_EQ(spawned_[0].folder->path, (root_ / c.inherited).string()) << "the new tab is seeded with it";
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(std::count(opened.begin(), opened.end(), link), c.link == Link::kNotAsked ? 0 : 1);
    EXPECT_TRUE(ctx_.creations.empty());
  }
  ctx_.spawn = nullptr;
}
