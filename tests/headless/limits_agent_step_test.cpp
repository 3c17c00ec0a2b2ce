// The request step's limits, default-limits and SSH agent kinds: caps merged
// and re-applied through the tab groups, defaults saved, and a tab respawned
// in its slot after its agent was stopped.
#include <gtest/gtest.h>

#include <filesystem>

#include "fake_proc.h"
#include "headless/request_settings.h"
#include "headless/request_step.h"
#include "headless/respawn_in_place.h"
#include "tab_jobs_support.h"
#include "storage/preferences.h"

namespace qh = quorvane::headless;
namespace qds = quorvane::daemon_state;
namespace qm = quorvane::model;
namespace fs = std::filesystem;

namespace {

// Builds a limits value with each axis either set or left unset; an unset axis is an empty
// optional, and a value with all three unset equals TabResourceLimits{}, which the tests read as
// "no limits".
qm::TabResourceLimits limits(std::optional<std::string> memory, std::optional<std::uint32_t> cpu,
                             std::optional<std::uint64_t> tasks) {
  qm::TabResourceLimits l;
  l.memory_max = std::move(memory);
  l.cpu_quota_percent = cpu;
  l.tasks_max = tasks;
  return l;
}

// Stands in for the tab groups: each apply or reapply is recorded with its kind, tab id, pid and
// limits, in call order. retry_removals is only counted. limits_refusal returns whatever the test
// stored in refusal. tab_pids always reports no processes, and kill_tab does nothing.
class RecordingGroups final : public qh::TabGroupServices {
 public:
  struct Call {
    std::string kind, id;
    pid_t pid;
    qm::TabResourceLimits limits;
  };
  // The tests see "apply" only for a freshly spawned process (pid 901 after a respawn), and
  // "reapply" for a tab that keeps its process.
  void apply_limits(const std::string& id, pid_t pid, const qm::TabResourceLimits& l) override {
    calls.push_back({"apply", id, pid, l});
  }
  void reapply_limits(const std::string& id, pid_t pid, const qm::TabResourceLimits& l) override {
    calls.push_back({"reapply", id, pid, l});
  }
  std::vector<pid_t> tab_pids(const std::string&) override { return {}; }
  void kill_tab(const std::string&) override {}
  void retry_removals() override { ++retries; }
  // Empty unless a test sets refusal, so limits count as applicable by default.
  std::optional<std::string> limits_refusal() const override { return refusal; }
  std::vector<Call> calls;
  int retries = 0;
  std::optional<std::string> refusal;
};

// The log is discarded, and every ssh_agent_stop records the tab id in order; every other
// isolation call keeps the UnavailableIsolation behaviour.
class RecordingIsolation final : public qh::UnavailableIsolation {
 public:
  RecordingIsolation() : qh::UnavailableIsolation([](qh::LogLevel, std::string_view, const std::string&) {}) {}
  void ssh_agent_stop(const std::string& id) override { stops.push_back(id); }
  std::vector<std::string> stops;
};

// The channel is built over an empty descriptor, so whatever the step sends to the tab stays
// queued in it for the test to read. Pass channel to keep a handle on it. The name is "name-" plus
// the id, which the warning texts below rely on.
qh::Tab fake_tab(const std::string& id, pid_t pid, std::shared_ptr<qh::LoopChannel>* channel = nullptr) {
  qh::Tab t;
  t.id = qds::make_shared_text(id);
  t.name = qds::make_shared_text("name-" + id);
  auto ch = std::make_shared<qh::LoopChannel>(quorvane::lib::UniqueFd());
  t.event_loop = qh::EventLoopSender(ch);
  if (channel) *channel = ch;
  t.child_pid = pid;
  return t;
}

bool got_shutdown(qh::LoopChannel& ch) {
  // take_all empties the channel, so a later call sees only messages sent after this one.
  for (auto& m : ch.take_all()) {
    if (m.kind == qh::LoopMessage::Kind::Shutdown) return true;
  }
  return false;
}

class SettingStep : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is keyed by process id and test name so tests do not share state; remove_all
    // first clears what an aborted run left.
    root_ = fs::temp_directory_path() / ("qv-limits-step-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    ctx_.state_root = root_ / "state";
    ctx_.config_root = root_ / "config";
    ctx_.reload_preferences = [] {};
    ctx_.log = [](qh::LogLevel, std::string_view, const std::string&) {};
    ctx_.groups = &groups_;
    spawn_.isolation = &iso_;
    ctx_.spawn = &spawn_;
    ctx_.proc = &proc_;
    // Records the inputs of every spawn attempt. While failures_ is above zero, the attempt fails
    // and uses up one failure. Otherwise the new pid is 900 plus the number of attempts so far: a
    // first attempt gives 901, and a retry after one failure gives 902. The name and agent are
    // copied from the inputs, so a test can see what a respawn carried.
    ctx_.spawn_tab = [this](qh::TabSpawnInputs in) -> std::optional<qh::Tab> {
      spawned_.push_back(in);
      if (failures_ > 0) {
        --failures_;
        return std::nullopt;
      }
      qh::Tab t = fake_tab(in.state.id, 900 + static_cast<pid_t>(spawned_.size()));
      t.name = qds::make_shared_text(in.state.name);
      t.ssh_agent = in.state.ssh_agent;
      return t;
    };
  }
  void TearDown() override { fs::remove_all(root_); }

  // One pass, then the passes that finish what it started on the tabs' jobs.
  void step() {
    // The request pass only starts rebuilds on the tabs' jobs; run_tab_jobs is needed before the
    // results show in tabs_.
    qh::apply_pending_requests(tabs_, active_, shared_, ctx_);
    qh::testing::run_tab_jobs(tabs_, active_, ctx_);
  }

  fs::path root_;
  qds::SharedState shared_;
  quorvane::headless::testing::FakeProc proc_;
  qh::RequestStepContext ctx_;
  qh::SpawnContext spawn_;
  RecordingGroups groups_;
  RecordingIsolation iso_;
  std::vector<qh::Tab> tabs_;
  std::size_t active_ = 0;
  std::vector<qh::TabSpawnInputs> spawned_;
  int failures_ = 0;
};

}  // namespace

TEST_F(SettingStep, TabLimitsMergeAndDefaultsFillTheRest) {
  tabs_.push_back(fake_tab("a", 101));
  tabs_.push_back(fake_tab("b", 102));
  // Tab a's own limits hold only tasks 5; memory comes from the defaults, 1G before the request
  // and 2G after it.
  tabs_[0].limits = limits(std::nullopt, std::nullopt, 5);
  ctx_.default_limits = limits("1G", std::nullopt, std::nullopt);
  qds::queue_request(shared_, [](qds::PendingRequests& r) {
    // The patch fields are memory, CPU percent, tasks and a clear flag. This one sets a's CPU to
    // 50 and leaves its other values alone.
    r.limits_requests.push_back({"a", qds::LimitsPatch{std::nullopt, 50, std::nullopt, false}});
    // No tab has this id: the patch leaves no call and no change.
    r.limits_requests.push_back({"gone", qds::LimitsPatch{"2G", std::nullopt, std::nullopt, false}});
    r.default_limits_request = qds::LimitsPatch{"2G", std::nullopt, 100, false};
  });
  step();
  EXPECT_EQ(tabs_[0].limits, limits(std::nullopt, 50, 5));
  // Traced: a is reapplied with its merged values 50 and 5 plus the old default memory 1G. Then
  // the new defaults are reapplied to every tab: a keeps its own tasks 5 over the default 100,
  // while b gets 2G and 100. The tab itself stores only its own values.
  ASSERT_EQ(groups_.calls.size(), 3u);
  EXPECT_EQ(groups_.calls[0].kind, "reapply");
  EXPECT_EQ(groups_.calls[0].id, "a");
  EXPECT_EQ(groups_.calls[0].pid, 101);
  EXPECT_EQ(groups_.calls[0].limits, limits("1G", 50, 5));
  // New defaults reach every tab; a tab's own values stay in front.
  EXPECT_EQ(groups_.calls[1].limits, limits("2G", 50, 5));
  EXPECT_EQ(groups_.calls[2].id, "b");
  EXPECT_EQ(groups_.calls[2].limits, limits("2G", std::nullopt, 100));
  EXPECT_EQ(ctx_.default_limits, limits("2G", std::nullopt, 100));
  // The saved defaults are read back from the config root. The second path does not exist, so only
  // the config root contributes.
  EXPECT_EQ(quorvane::storage::load_preferences(ctx_.config_root, root_ / "none").default_tab_limits,
            limits("2G", std::nullopt, 100));
  // The pass also calls retry_removals at least once.
  EXPECT_GE(groups_.retries, 1);
}

TEST_F(SettingStep, ClearLiftsEveryAxisAndReadOnlySavesNothing) {
  ctx_.read_only = true;
  tabs_.push_back(fake_tab("a", 101));
  tabs_[0].limits = limits("1G", 20, 5);
  ctx_.default_limits = limits("3G", 10, 9);
  qds::queue_request(shared_, [](qds::PendingRequests& r) {
    // Per the expectations, the clear flag wins over the tasks value given with it: every axis
    // ends unset.
    r.limits_requests.push_back({"a", qds::LimitsPatch{std::nullopt, std::nullopt, 7, true}});
    r.default_limits_request = qds::LimitsPatch{"8G", std::nullopt, std::nullopt, true};
  });
  step();
  EXPECT_EQ(tabs_[0].limits, qm::TabResourceLimits{});
  EXPECT_EQ(ctx_.default_limits, qm::TabResourceLimits{});
  ASSERT_EQ(groups_.calls.size(), 2u);
  // a's own limits are now empty, so the reapply carries the old defaults alone. The cleared
  // defaults then reach the tab as an empty value.
  EXPECT_EQ(groups_.calls[0].limits, limits("3G", 10, 9));
  EXPECT_EQ(groups_.calls[1].limits, qm::TabResourceLimits{});
  // In read-only mode the state in memory and the groups still change, but no preferences file is
  // written.
  EXPECT_FALSE(fs::exists(ctx_.config_root / "quorvane" / "preferences.json"));
}

// Limits asked for where no control group can hold them are named in the
// log once per request, with the tab and the reason; lifting every limit
// asks for nothing.
TEST_F(SettingStep, LimitsThatCannotBeAppliedAreWarnedAboutOncePerRequest) {
  // With a refusal, the step keeps the requested limits but warns that they cannot take effect.
  groups_.refusal = "/sys/fs/cgroup is not on a cgroup2 mount";
  std::vector<std::string> warnings;
  ctx_.log = [&](qh::LogLevel level, std::string_view, const std::string& m) {
    if (level == qh::LogLevel::Warn) warnings.push_back(m);
  };
  tabs_.push_back(fake_tab("a", 101));
  tabs_.push_back(fake_tab("b", 102));
  qds::queue_request(shared_, [](qds::PendingRequests& r) {
    r.limits_requests.push_back({"a", qds::LimitsPatch{"100M", std::nullopt, 20, false}});
    // Clearing every limit asks for nothing, so b's request produces no warning.
    r.limits_requests.push_back({"b", qds::LimitsPatch{std::nullopt, std::nullopt, std::nullopt, true}});
    r.default_limits_request = qds::LimitsPatch{std::nullopt, 50, std::nullopt, false};
  });
  step();
  // With no new requests, the refusal is not reported again.
  step();  // a step without requests says nothing more
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "headless: limits for tab 'name-a' are not applied: no writable, delegated cgroup v2 "
                          "subtree (/sys/fs/cgroup is not on a cgroup2 mount)",
                          "headless: default limits are not applied to any tab: no writable, delegated cgroup v2 "
                          "subtree (/sys/fs/cgroup is not on a cgroup2 mount)",
                      }));
  EXPECT_EQ(tabs_[0].limits, limits("100M", std::nullopt, 20));  // kept, and saved with the tab
}

TEST_F(SettingStep, SshAgentRequestStopsTheAgentAndRespawnsTheTabInItsSlot) {
  std::shared_ptr<qh::LoopChannel> old_channel;
  tabs_.push_back(fake_tab("x", 100));
  tabs_.push_back(fake_tab("a", 101, &old_channel));
  tabs_[1].limits = limits(std::nullopt, 50, std::nullopt);
  tabs_[1].badge = "B";
  tabs_[1].meta["k"] = "v";
  tabs_[1].cwd = "/tmp";
  ctx_.default_limits = limits("1G", std::nullopt, std::nullopt);
  qds::queue_request(shared_, [](qds::PendingRequests& r) {
    // Turns the agent on for a with the key "/k". The "gone" request matches no tab, so it stops
    // no agent and spawns nothing.
    r.ssh_agent_requests.push_back({"a", qm::SshAgentConfig{std::string("/k")}});
    r.ssh_agent_requests.push_back({"gone", qm::SshAgentConfig{}});
  });
  step();
  EXPECT_EQ(iso_.stops, std::vector<std::string>{"a"});
  // One spawn attempt, and it succeeded, so the new pid is 900 plus 1.
  ASSERT_EQ(spawned_.size(), 1u);
  EXPECT_EQ(spawned_[0].state.id, "a");
  EXPECT_EQ(spawned_[0].state.name, "name-a");
  EXPECT_EQ(spawned_[0].state.cwd, "/tmp");
  ASSERT_TRUE(spawned_[0].state.ssh_agent.has_value());
  EXPECT_EQ(spawned_[0].state.ssh_agent->key, "/k");
  EXPECT_EQ(spawned_[0].env.at("_TAB_ID"), "a");
  ASSERT_EQ(tabs_.size(), 2u);
  EXPECT_EQ(*tabs_[1].id, "a");
  EXPECT_EQ(tabs_[1].child_pid, 901);
  EXPECT_TRUE(tabs_[1].ssh_agent.has_value());
  EXPECT_EQ(tabs_[1].badge, "B");
  EXPECT_EQ(tabs_[1].meta.at("k"), "v");
  EXPECT_EQ(tabs_[1].limits, limits(std::nullopt, 50, std::nullopt));
  // The old tab's event loop is told to shut down once its replacement is in the slot.
  EXPECT_TRUE(got_shutdown(*old_channel));
  ASSERT_EQ(groups_.calls.size(), 1u);
  EXPECT_EQ(groups_.calls[0].kind, "apply");
  EXPECT_EQ(groups_.calls[0].pid, 901);
  // A new process gets "apply", not "reapply", with the defaults' 1G filling in the memory the tab
  // does not set.
  EXPECT_EQ(groups_.calls[0].limits, limits("1G", 50, std::nullopt));

  // Off: stopped again, respawned without an agent.
  qds::queue_request(shared_, [](qds::PendingRequests& r) { r.ssh_agent_requests.push_back({"a", std::nullopt}); });
  step();
  EXPECT_EQ(iso_.stops, (std::vector<std::string>{"a", "a"}));
  ASSERT_EQ(spawned_.size(), 2u);
  EXPECT_FALSE(spawned_[1].state.ssh_agent.has_value());
  EXPECT_FALSE(tabs_[1].ssh_agent.has_value());
}

// What waits behind a tab's rebuild keeps what it holds for the tab (its
// place among the tab's queued changes, its input bytes) until it is
// applied, or dropped at a stop; then it gives it back.
TEST_F(SettingStep, ChangesAndInputBehindARebuildHoldTheirPlacesUntilAppliedOrDropped) {
  // The same setup runs twice: once letting the work finish, and once answering it as a stop. Each
  // round has a fresh tab and a fresh job set.
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "dropped at a stop" : "applied");
    tabs_.clear();
    tabs_.push_back(fake_tab("a", 101));
    ctx_.jobs = std::make_shared<qh::TabJobs>();
    std::vector<qds::TabHold> change_holds;
    // Two change holds of 1 each and an input hold of 3 (one per input byte) are taken for tab a,
    // so the hold counts below start at 2 and 3.
    for (int i = 0; i < 2; ++i) change_holds.push_back(*shared_.change_holds()->take("a", 1));
    qds::TabHold input_hold = *shared_.input_holds()->take("a", 3);
    qds::queue_request(shared_, [&](qds::PendingRequests& r) {
      for (qds::TabHold& h : change_holds) r.ssh_agent_requests.push_back({"a", qm::SshAgentConfig{}, std::move(h)});
      r.input_requests.push_back({"a", {'a', 'b', 'c'}, std::move(input_hold)});
    });
    // The locals were moved from. The counts below stay at 2 and 3 after this, so only the
    // requests hold anything now.
    change_holds.clear();
    input_hold = {};
    // The first rebuild is on the tab's job; the second and the input wait
    // behind it.
    qh::apply_pending_requests(tabs_, active_, shared_, ctx_);
    ASSERT_TRUE(ctx_.jobs->busy("a"));
    EXPECT_EQ(shared_.change_holds()->held("a"), 2u);
    EXPECT_EQ(shared_.input_holds()->held("a"), 3u);
    if (stop) {
      // Answering the waiting changes as a stop drops the queued rebuild and the input and returns
      // their holds. The rebuild already running keeps its hold until its thread ends.
      ctx_.jobs->answer_waiting_changes(qds::kStoppingChange);
      EXPECT_EQ(shared_.change_holds()->held("a"), 1u);  // the one in flight
      EXPECT_EQ(shared_.input_holds()->held("a"), 0u);
      ctx_.jobs->join_threads();
    } else {
      // The first rebuild decided, the second is on the tab's job, the
      // input still waits.
      ASSERT_TRUE(ctx_.jobs->wait_done(qh::testing::kJobsBound));
      // Finishing the first rebuild lets the second one start on the tab's job, while the input
      // keeps waiting behind it.
      ASSERT_TRUE(qh::finish_tab_jobs(tabs_, active_, ctx_, 1));
      ASSERT_TRUE(ctx_.jobs->busy("a"));
      EXPECT_EQ(shared_.change_holds()->held("a"), 1u);
      EXPECT_EQ(shared_.input_holds()->held("a"), 3u);
      qh::testing::run_tab_jobs(tabs_, active_, ctx_);
      ASSERT_EQ(tabs_.size(), 1u);
      // The three waiting bytes reach the rebuilt tab's event loop once the second rebuild is
      // applied.
      EXPECT_EQ(tabs_[0].event_loop.queued_input()->load(), 3u);  // handed to the rebuilt tab
    }
    EXPECT_EQ(shared_.change_holds()->held("a"), 0u);
    EXPECT_EQ(shared_.input_holds()->held("a"), 0u);
  }
}

// The first attempt uses the requested agent and fails; the retry uses the tab's previous setting,
// without an agent, and is the second attempt, so its pid is 902.
TEST_F(SettingStep, AFailedRespawnIsRetriedWithThePreviousSettings) {
  tabs_.push_back(fake_tab("a", 101));
  failures_ = 1;
  qds::queue_request(shared_, [](qds::PendingRequests& r) {
    r.ssh_agent_requests.push_back({"a", qm::SshAgentConfig{}});
  });
  step();
  ASSERT_EQ(spawned_.size(), 2u);
  EXPECT_TRUE(spawned_[0].state.ssh_agent.has_value());
  EXPECT_FALSE(spawned_[1].state.ssh_agent.has_value());
  EXPECT_EQ(tabs_[0].child_pid, 902);
  EXPECT_FALSE(tabs_[0].ssh_agent.has_value());

  // Both failing: the old tab stays with its old setting.
  std::shared_ptr<qh::LoopChannel> ch;
  // The slot is reset to a plain tab with its own channel, so the test can check that no shutdown
  // reaches it.
  tabs_[0] = fake_tab("a", 103, &ch);
  failures_ = 2;
  qds::queue_request(shared_, [](qds::PendingRequests& r) {
    r.ssh_agent_requests.push_back({"a", qm::SshAgentConfig{}});
  });
  step();
  // Both attempts failed, so the old process stays and its event loop is not shut down.
  EXPECT_EQ(tabs_[0].child_pid, 103);
  EXPECT_FALSE(tabs_[0].ssh_agent.has_value());
  EXPECT_FALSE(got_shutdown(*ch));
}
