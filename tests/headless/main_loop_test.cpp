// The main loop: start-up text, the first pass's save and snapshot, requests
// applied after a wake-up, and the graceful shutdown with its group wait.
#include <gtest/gtest.h>

#include <set>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "headless/main_loop.h"
#include "lib/log.h"

namespace qh = quorvane::headless;
namespace qds = quorvane::daemon_state;
using namespace std::chrono_literals;

namespace {

qh::Tab fake_tab(const std::string& id, std::shared_ptr<qh::LoopChannel>& channel) {
  qh::Tab t;
  t.id = qds::make_shared_text(id);
  t.name = qds::make_shared_text("tab " + id);
  // Unlike the first file's helper, this one always hands back the channel.
  channel = std::make_shared<qh::LoopChannel>(quorvane::lib::UniqueFd());
  t.event_loop = qh::EventLoopSender(channel);
  return t;
}

std::vector<qh::LoopMessage> drain(qh::LoopChannel& ch) {
  auto d = ch.take_all();
  return {std::make_move_iterator(d.begin()), std::make_move_iterator(d.end())};
}

class FakeGroups final : public qh::TabGroupServices {
 public:
  void apply_limits(const std::string&, pid_t, const quorvane::model::TabResourceLimits&) override {}
  void reapply_limits(const std::string&, pid_t, const quorvane::model::TabResourceLimits&) override {}
  // Every call is counted. For "a", pid 4242 is returned while remaining is above zero, using up
  // one each time; every other tab reports an empty group at once.
  std::vector<pid_t> tab_pids(const std::string& id) override {
    ++polls;
    if (id == "a" && remaining > 0) {
      --remaining;
      return {4242};
    }
    return {};
  }
  void kill_tab(const std::string& id) override { killed.push_back(id); }

  int remaining = 0;
  int polls = 0;
  std::vector<std::string> killed;
};

struct Recorder {
  std::vector<bool> persists;  // the final flag of each call
  int batches = 0;
};

// The hooks capture rec by reference, and the loop points at flag, so both must outlive the
// returned loop.
qh::MainLoop make_loop(Recorder& rec, std::atomic<bool>& flag) {
  qh::MainLoop loop;
  loop.shared = std::make_shared<qds::SharedState>();
  loop.step.reload_preferences = [] {};
  loop.step.log = [](qh::LogLevel, std::string_view, const std::string&) {};
  loop.default_color = "#002451";
  // Records only the final flag of each persistence call; the tabs are not looked at.
  loop.hooks.persist = [&rec](std::vector<qh::Tab>&, std::size_t, bool final) { rec.persists.push_back(final); };
  loop.hooks.output_saver = [&rec](qh::OutputSaverBatch) { ++rec.batches; };
  loop.shutdown_flag = &flag;
  return loop;
}

}  // namespace

TEST(StartupText, TypedOnceBehindCtrlUAfterHalfASecond) {
  std::shared_ptr<qh::LoopChannel> old_ch, new_ch;
  std::vector<qh::Tab> tabs;
  tabs.push_back(fake_tab("old", old_ch));
  tabs.push_back(fake_tab("new", new_ch));
  const auto now = std::chrono::steady_clock::now();
  // Only the first tab was spawned more than half a second ago.
  tabs[0].spawned_at = now - 600ms;
  tabs[1].spawned_at = now - 100ms;
  tabs[0].startup_text = "quorvane-headless brain";
  tabs[1].startup_text = "later";
  qh::type_startup_texts(tabs, now);
  // A second call sends nothing new: the old tab's text was typed once, and the new tab's is still
  // pending.
  qh::type_startup_texts(tabs, now);
  auto msgs = drain(*old_ch);
  ASSERT_EQ(msgs.size(), 2u);
  // 0x15 is Ctrl-U, sent as its own message ahead of the text.
  EXPECT_EQ(msgs[0].bytes, std::vector<std::uint8_t>{0x15});
  EXPECT_EQ(std::string(msgs[1].bytes.begin(), msgs[1].bytes.end()), "quorvane-headless brain\n");
  EXPECT_TRUE(drain(*new_ch).empty());
  EXPECT_TRUE(tabs[1].startup_text);
}

TEST(MainLoop, FirstPassSavesAndPublishesThenShutsDownOnTheFlag) {
  Recorder rec;
  std::atomic<bool> flag{false};
  auto loop = make_loop(rec, flag);
  std::shared_ptr<qh::LoopChannel> ch;
  loop.tabs.push_back(fake_tab("a", ch));
  std::thread t([&] { qh::run_main_loop(loop); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits up to ten seconds for the first published snapshot.
  while (loop.shared->snapshot_generation()->load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(loop.shared->snapshot_generation()->load(), 1u);
  auto published = loop.shared->data().with([](qds::SharedStateData& d) { return d.snapshots.size(); });
  EXPECT_EQ(published, 1u);

  // The flag alone is not enough: the wake-up ends the loop's wait so it sees the flag.
  flag = true;
  qds::wake_main_loop(*loop.shared);
  t.join();
  ASSERT_GE(rec.persists.size(), 2u);
  EXPECT_FALSE(rec.persists.front());
  EXPECT_TRUE(rec.persists.back());
  // Exactly one save is the final one, and it comes last.
  EXPECT_EQ(std::count(rec.persists.begin(), rec.persists.end(), true), 1);
  EXPECT_GE(rec.batches, 1);
  bool stopped = false;
  for (auto& m : drain(*ch)) stopped |= m.kind == qh::LoopMessage::Kind::Shutdown;
  EXPECT_TRUE(stopped);
}

TEST(MainLoop, ReadOnlySendsNothingToTheOutputSaver) {
  Recorder rec;
  std::atomic<bool> flag{false};
  auto loop = make_loop(rec, flag);
  loop.read_only = true;
  std::shared_ptr<qh::LoopChannel> ch;
  loop.tabs.push_back(fake_tab("a", ch));
  std::thread t([&] { qh::run_main_loop(loop); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (loop.shared->snapshot_generation()->load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // No wake-up here; the join still relies on the loop noticing the flag by itself.
  flag = true;
  t.join();
  EXPECT_FALSE(rec.persists.empty());
  // Read-only still saves the tabs through persist, but sends no output batches.
  EXPECT_EQ(rec.batches, 0);
}

TEST(MainLoop, QueuedRequestIsAppliedByTheLoop) {
  Recorder rec;
  std::atomic<bool> flag{false};
  auto loop = make_loop(rec, flag);
  std::shared_ptr<qh::LoopChannel> ch;
  loop.tabs.push_back(fake_tab("a", ch));
  std::thread t([&] { qh::run_main_loop(loop); });
  qds::queue_request(*loop.shared, [](qds::PendingRequests& r) { r.input_requests.push_back({"a", {'h', 'i'}}); });
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got.empty() && std::chrono::steady_clock::now() < deadline) {
    for (auto& m : drain(*ch)) got.append(m.bytes.begin(), m.bytes.end());
    std::this_thread::sleep_for(2ms);
  }
  flag = true;
  qds::wake_main_loop(*loop.shared);
  t.join();
  EXPECT_EQ(got, "hi");
}

TEST(MainLoop, FailedPassIsLoggedAndTheLoopGoesOn) {
  // Installs the daemon logger so the error can be found in the log ring below.
  quorvane::lib::install_daemon_logger();
  Recorder rec;
  std::atomic<bool> flag{false};
  auto loop = make_loop(rec, flag);
  int calls = 0;
  loop.hooks.persist = [&](std::vector<qh::Tab>&, std::size_t, bool final) {
    // Only the first save throws; later ones record normally.
    if (++calls == 1) throw std::runtime_error("disk on fire");
    rec.persists.push_back(final);
  };
  std::shared_ptr<qh::LoopChannel> ch;
  loop.tabs.push_back(fake_tab("a", ch));
  std::thread t([&] { qh::run_main_loop(loop); });
  qds::queue_request(*loop.shared, [](qds::PendingRequests& r) { r.input_requests.push_back({"a", {'o', 'k'}}); });
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got.empty() && std::chrono::steady_clock::now() < deadline) {
    for (auto& m : drain(*ch)) got.append(m.bytes.begin(), m.bytes.end());
    std::this_thread::sleep_for(2ms);
  }
  flag = true;
  qds::wake_main_loop(*loop.shared);
  t.join();
  EXPECT_EQ(got, "ok");
  ASSERT_FALSE(rec.persists.empty());
  EXPECT_TRUE(rec.persists.back());  // the final save still ran
  bool logged = false;
  for (const auto& e : quorvane::lib::log_ring_tail(500)) {
    // Searches the last 500 log entries for the failed pass, logged as an error with the
    // exception's text.
    logged |= e.level == "ERROR" && e.msg == "main loop: a pass failed: disk on fire";
  }
  EXPECT_TRUE(logged);
}

// Only the wake-up can bring the request in time: the idle loop would wait
// half a minute otherwise.
TEST(MainLoop, WakeUpEndsTheIdleWait) {
  Recorder rec;
  std::atomic<bool> flag{false};
  auto loop = make_loop(rec, flag);
  // Without the wake-up, an idle loop would not look at requests for 30 seconds.
  loop.idle_wait = 30s;
  std::shared_ptr<qh::LoopChannel> ch;
  loop.tabs.push_back(fake_tab("a", ch));
  std::thread t([&] { qh::run_main_loop(loop); });
  // Waits past the loop's active window so the loop is idle when the request comes.
  std::this_thread::sleep_for(qh::kActiveWindow + 500ms);  // the loop is idle now
  const auto start = std::chrono::steady_clock::now();
  // Queued as a route does it: the request, then the wake-up.
  qds::queue_request(*loop.shared, [](qds::PendingRequests& r) { r.input_requests.push_back({"a", {'h', 'i'}}); });
  std::string got;
  // A one-second bound is far below the 30-second idle wait, so only the wake-up can get the bytes
  // through in time.
  while (got.empty() && std::chrono::steady_clock::now() - start < 1s) {
    for (auto& m : drain(*ch)) got.append(m.bytes.begin(), m.bytes.end());
    std::this_thread::sleep_for(2ms);
  }
  flag = true;
  qds::wake_main_loop(*loop.shared);
  t.join();
  EXPECT_EQ(got, "hi");
}

// A look into a tab's folder that answered brings the persistence forward
// (without an output batch of a save tick), so that the folder it confirmed
// is shown and saved at once; the save ticks go on as before.
TEST(MainLoop, ALooksAnswerBringsThePersistenceForward) {
  Recorder rec;
  std::atomic<bool> flag{false};
  auto loop = make_loop(rec, flag);
  std::atomic<int> batches{0};
  // Passes of the persistence with no save tick's batch since the one
  // before (all on the loop's thread).
  std::atomic<int> early{0};
  int seen = -1;
  std::atomic<bool> answered{false};
  loop.hooks.persist = [&](std::vector<qh::Tab>&, std::size_t, bool final) {
    if (final) return;
    // seen starts at -1, so the first pass is never counted as early.
    if (seen == batches.load()) ++early;
    seen = batches.load();
  };
  loop.hooks.output_saver = [&](qh::OutputSaverBatch) { ++batches; };
  // Reports an answer once and clears it, so the loop consumes each answer exactly once.
  loop.hooks.folders_changed = [&] { return answered.exchange(false); };
  std::shared_ptr<qh::LoopChannel> ch;
  loop.tabs.push_back(fake_tab("a", ch));
  std::thread t([&] { qh::run_main_loop(loop); });
  // Bounds, never measures.
  const auto until = [](auto&& done) {
    // A generous bound; the test checks only that the loop gets there, not how long it takes.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    return done();
  };
  EXPECT_TRUE(until([&] { return batches.load() >= 1; }));
  answered = true;
  qds::wake_main_loop(*loop.shared);
  EXPECT_TRUE(until([&] { return early.load() > 0; }));
  // The loop asked, so the answer was consumed.
  EXPECT_FALSE(answered.load());
  flag = true;
  qds::wake_main_loop(*loop.shared);
  t.join();
}

TEST(Shutdown, TerminatesGroupsWaitsUntilEmptyThenKillsThem) {
  Recorder rec;
  // The flag is already set and shutdown_tabs is called directly, without running the loop.
  std::atomic<bool> flag{true};
  auto loop = make_loop(rec, flag);
  FakeGroups groups;
  // Traced: the SIGTERM pass sees 4242 (remaining 2), two polls still see it (1, then 0), and the
  // next poll finds the group empty.
  groups.remaining = 3;  // one for the SIGTERM pass, two more polls before it empties
  loop.groups = &groups;
  std::vector<std::vector<pid_t>> terminated;
  loop.shutdown.terminate = [&](const std::vector<pid_t>& pids) { terminated.push_back(pids); };
  loop.shutdown.poll = 1ms;
  std::shared_ptr<qh::LoopChannel> ca, cb;
  loop.tabs.push_back(fake_tab("a", ca));
  loop.tabs.push_back(fake_tab("b", cb));
  qh::shutdown_tabs(loop);
  ASSERT_EQ(terminated.size(), 1u);
  EXPECT_EQ(terminated[0], std::vector<pid_t>{4242});
  EXPECT_EQ(groups.remaining, 0);
  // Even after the groups empty, every tab's group is killed, in tab order.
  EXPECT_EQ(groups.killed, (std::vector<std::string>{"a", "b"}));
  // Shutdown saves exactly once, as the final save.
  EXPECT_EQ(rec.persists, std::vector<bool>{true});
}

TEST(Shutdown, GivesUpWaitingAfterTheDeadline) {
  Recorder rec;
  std::atomic<bool> flag{true};
  auto loop = make_loop(rec, flag);
  FakeGroups groups;
  // The group never empties, so only the 30 ms wait bound ends the polling before the kill.
  groups.remaining = 1000000;  // a process that ignores SIGTERM
  loop.groups = &groups;
  loop.shutdown.terminate = [](const std::vector<pid_t>&) {};
  loop.shutdown.group_wait = 30ms;
  loop.shutdown.poll = 1ms;
  std::shared_ptr<qh::LoopChannel> ca;
  loop.tabs.push_back(fake_tab("a", ca));
  qh::shutdown_tabs(loop);
  EXPECT_EQ(groups.killed, std::vector<std::string>{"a"});
}

namespace {

class AgentStops final : public qh::UnavailableIsolation {
 public:
  AgentStops() : qh::UnavailableIsolation([](qh::LogLevel, std::string_view, const std::string&) {}) {}
  // Records each stop and takes the tab out of the running set.
  void ssh_agent_stop(const std::string& id) override {
    stopped.push_back(id);
    running.erase(id);
  }
  // Stopping all clears every running agent, whether or not its tab is still in the list.
  void ssh_agent_stop_all() override { running.clear(); }
  std::vector<std::string> stopped;
  std::set<std::string> running;  // the agents started, by tab id
};

}  // namespace

TEST(Shutdown, StopsEveryTabsSshAgent) {
  Recorder rec;
  std::atomic<bool> flag{true};
  auto loop = make_loop(rec, flag);
  AgentStops iso;
  qh::SpawnContext spawn;
  spawn.isolation = &iso;
  loop.step.spawn = &spawn;
  std::shared_ptr<qh::LoopChannel> ca, cb;
  loop.tabs.push_back(fake_tab("a", ca));
  loop.tabs.push_back(fake_tab("b", cb));
  qh::shutdown_tabs(loop);
  // Each tab's agent is stopped by id, in tab order.
  EXPECT_EQ(iso.stopped, (std::vector<std::string>{"a", "b"}));
}

TEST(Shutdown, EndsTheAgentOfATabWhoseCloseIsStillInFlight) {
  // A closed tab leaves the list at once; its agent is ended by its close
  // job, which a stop may overtake.
  Recorder rec;
  std::atomic<bool> flag{true};
  auto loop = make_loop(rec, flag);
  AgentStops iso;
  // "closing" is in no tab of the list, so only a call that reaches agents beyond the listed tabs
  // can end it.
  iso.running = {"a", "closing"};
  qh::SpawnContext spawn;
  spawn.isolation = &iso;
  loop.step.spawn = &spawn;
  std::shared_ptr<qh::LoopChannel> ca;
  loop.tabs.push_back(fake_tab("a", ca));
  qh::shutdown_tabs(loop);
  EXPECT_TRUE(iso.running.empty());
}

// A tab whose cut waits for its programs holds neither another tab's input
// nor the stop: at the stop every client still waiting, for the change in
// flight and for the one queued behind it, is answered at once, the final
// save keeps the tab as it stands, and the loop returns once the job ends.
TEST(MainLoop, AWaitingCutHoldsNoOtherTabAndAStopAnswersItAtOnce) {
  Recorder rec;
  std::atomic<bool> flag{false};
  auto loop = make_loop(rec, flag);
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false, released = false;
  // The cut blocks here until the test releases it, for at most 60 seconds, after signalling that
  // it has started. It then reports pid 4321.
  loop.step.end_processes = [&](const qh::TabProcesses&) {
    std::unique_lock<std::mutex> lk(mu);
    reached = true;
    cv.notify_all();
    cv.wait_for(lk, 60s, [&] { return released; });
    return std::vector<pid_t>{4321};
  };
  // Every respawn returns a plain tab; its channel is dropped.
  loop.step.spawn_tab = [](qh::TabSpawnInputs in) -> std::optional<qh::Tab> {
    std::shared_ptr<qh::LoopChannel> ch;
    qh::Tab t = fake_tab(in.state.id, ch);
    return t;
  };
  std::shared_ptr<qh::LoopChannel> ca, cb;
  loop.tabs.push_back(fake_tab("a", ca));
  loop.tabs.push_back(fake_tab("b", cb));
  std::size_t saved_tabs = 0;
  loop.hooks.persist = [&](std::vector<qh::Tab>& tabs, std::size_t, bool final) {
    if (final) saved_tabs = tabs.size();
  };
  std::thread t([&] { qh::run_main_loop(loop); });
  // Each pair is a change passed with a request and the wait on which its answer arrives.
  auto [cut, cut_wait] = qds::make_change_pair();
  auto [again, again_wait] = qds::make_change_pair();
  // The first cut for b starts on b's job and blocks in end_processes.
  qds::queue_request(*loop.shared, [&](qds::PendingRequests& r) { r.net_requests.push_back({"b", true, cut}); });
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return reached; }));
  }
  // A second cut queues behind the blocked one, while the input for a must get through without
  // waiting.
  qds::queue_request(*loop.shared, [&](qds::PendingRequests& r) {
    r.net_requests.push_back({"b", true, again});
    r.input_requests.push_back({"a", {'h', 'i'}});
  });
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (got != "hi" && std::chrono::steady_clock::now() < deadline) {
    for (auto& m : drain(*ca)) got.append(m.bytes.begin(), m.bytes.end());
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(got, "hi");
  // The blocked cut has not been answered yet.
  EXPECT_FALSE(cut_wait.wait(0ms));

  flag = true;
  qds::wake_main_loop(*loop.shared);
  // After the stop, both waiters are answered as stopping while the cut is still blocked.
  for (const qds::ChangeWait* waiter : {&cut_wait, &again_wait}) {
    const auto told = waiter->wait(30s);
    ASSERT_TRUE(told);
    EXPECT_EQ(told->reason, qds::kStoppingChange);
  }
  {
    // Only now does the job end, which lets the loop return and join.
    std::lock_guard<std::mutex> g(mu);
    released = true;
  }
  cv.notify_all();
  t.join();
  // The final save still had both tabs: the cut did not remove b.
  EXPECT_EQ(saved_tabs, 2u);
}
