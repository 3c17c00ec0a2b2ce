// Respawn of saved tabs and the first tab, with the spawner replaced.
#include <fcntl.h>
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "headless/isolation.h"
#include "headless/start_saved_tabs.h"
#include "headless/tab_io.h"
#include "headless/tab_state.h"
#include "lib/process.h"
#include "lib/process_flags.h"
#include "support/fake_looks.h"

namespace qh = quorvane::headless;
namespace qm = quorvane::model;

namespace {

class FakeGroups final : public qh::TabGroupServices {
 public:
  void apply_limits(const std::string& id, pid_t, const qm::TabResourceLimits& limits) override {
    applied.emplace_back(id, limits);
  }
  void reapply_limits(const std::string&, pid_t, const qm::TabResourceLimits&) override {}
  std::vector<pid_t> tab_pids(const std::string&) override { return {}; }
  void kill_tab(const std::string& id) override { killed.push_back(id); }
  std::vector<std::pair<std::string, qm::TabResourceLimits>> applied;
  std::vector<std::string> killed;
};

qm::TabState saved_tab(const std::string& id, const std::string& output = {}) {
  qm::TabState t;
  t.id = id;
  t.name = "name-" + id;
  if (!output.empty()) t.output = output;
  return t;
}

// The front tab's saved text, once read, is shown (at the restore when its
// reader has read it already, else by the main loop's pass:
// replay_restored_output) and no longer carried.
bool painted_once_read(qh::Tab& front) {
  (void)front.carried_text.read();  // waits for its read
  qh::replay_restored_output(front, nullptr);
  return front.carried_text.read() == nullptr;
}

class Respawn : public ::testing::Test {
 protected:
  void SetUp() override {
    in_.api_url = "http://127.0.0.1:7890";
    in_.master_token = [] { return std::string("tok"); };
    in_.default_cols = 100;
    in_.default_rows = 30;
    in_.groups = &groups_;
    in_.spawn_tab = [this](qh::TabSpawnInputs s) -> std::optional<qh::Tab> {
      spawned_.push_back(s);
      if (failing_ == s.state.id) return std::nullopt;
      qh::Tab t;
      qh::apply_tab_state(t, s.state);
      t.carried_text = s.carried;
      return t;
    };
  }
  qh::TabStartSettings in_;
  FakeGroups groups_;
  std::vector<qh::TabSpawnInputs> spawned_;
  std::string failing_;
};

}  // namespace

TEST_F(Respawn, NothingSavedGivesOneTabNamedTerminal) {
  auto r = qh::respawn_tabs(std::nullopt, in_);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->tabs.size(), 1u);
  EXPECT_EQ(*r->tabs[0].name, "Terminal");
  EXPECT_EQ(r->active, 0u);
  EXPECT_TRUE(r->tabs[0].last_used_at);
  EXPECT_TRUE(r->tabs[0].active_since);
  EXPECT_EQ(spawned_[0].state.id.size(), 36u);
  EXPECT_EQ(spawned_[0].cols, 100);
  EXPECT_EQ(spawned_[0].env.at("QUORVANE_API_TOKEN"), "tok");
  EXPECT_FALSE(spawned_[0].env.count("NO_COLOR"));
  ASSERT_EQ(groups_.applied.size(), 1u);

  qm::SavedState empty;
  r = qh::respawn_tabs(empty, in_);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->tabs[0].name, "Terminal");
}

TEST_F(Respawn, FirstTabFailureIsTheDaemonsError) {
  in_.spawn_tab = [](qh::TabSpawnInputs) { return std::optional<qh::Tab>(); };
  auto r = qh::respawn_tabs(std::nullopt, in_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "headless: failed to spawn initial pty");
}

TEST_F(Respawn, ActiveTabIsPaintedOthersKeepTheirOutput) {
  qm::SavedState s;
  s.tabs = {saved_tab("a", "out-a"), saved_tab("b", "out-b"), saved_tab("c", "out-c")};
  s.active = 1;
  auto r = qh::respawn_tabs(s, in_);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->tabs.size(), 3u);
  EXPECT_EQ(r->active, 1u);
  EXPECT_EQ(r->tabs[0].carried_text, "out-a");
  EXPECT_TRUE(painted_once_read(r->tabs[1]));
  EXPECT_EQ(r->tabs[2].carried_text, "out-c");
  EXPECT_TRUE(r->tabs[1].last_used_at);
}

TEST_F(Respawn, AFailedTabShiftsTheOnesAfterIt) {
  qm::SavedState s;
  s.tabs = {saved_tab("a", "out-a"), saved_tab("b", "out-b"), saved_tab("c", "out-c")};
  s.active = 1;
  failing_ = "a";
  auto r = qh::respawn_tabs(s, in_);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->tabs.size(), 2u);
  EXPECT_EQ(*r->tabs[0].id, "b");
  EXPECT_EQ(r->tabs[0].carried_text, "out-b");
  EXPECT_TRUE(painted_once_read(r->tabs[1]));  // c is in front
  EXPECT_EQ(r->active, 1u);
}

TEST_F(Respawn, SizesFollowThePinnedSizeOnlyWhenBothArePresent) {
  qm::SavedState s;
  s.tabs = {saved_tab("a"), saved_tab("b"), saved_tab("c")};
  s.tabs[0].pinned_cols = 1;
  s.tabs[0].pinned_rows = 0;
  s.tabs[1].pinned_cols = 120;
  // A pin no resize would take today is held to the largest one.
  s.tabs[2].pinned_cols = 65535;
  s.tabs[2].pinned_rows = 65535;
  s.active = 7;  // past the end: clamped
  auto r = qh::respawn_tabs(s, in_);
  ASSERT_TRUE(r);
  EXPECT_EQ(spawned_[0].cols, 2);
  EXPECT_EQ(spawned_[0].rows, 1);
  EXPECT_EQ(spawned_[1].cols, 100);
  EXPECT_EQ(spawned_[1].rows, 30);
  EXPECT_EQ(spawned_[2].cols, 1024);
  EXPECT_EQ(spawned_[2].rows, 1024);
  EXPECT_EQ(r->tabs[2].pinned_cols, 1024);
  // A small pin stays as saved: only the terminal gets the smallest size.
  EXPECT_EQ(r->tabs[0].pinned_cols, 1);
  EXPECT_EQ(r->tabs[0].pinned_rows, 0);
  EXPECT_EQ(qh::tab_state_of(r->tabs[0]).pinned_cols, 1);
  EXPECT_EQ(qh::tab_state_of(r->tabs[0]).pinned_rows, 0);
  EXPECT_EQ(r->active, 2u);
}

TEST_F(Respawn, DaemonAgentTabGetsItsStartupTextUnlessReadOnly) {
  for (bool read_only : {false, true}) {
    qm::SavedState s;
    s.tabs = {saved_tab("a", "old screen"), saved_tab("b")};
    s.tabs[0].agent_daemon = true;
    s.tabs[0].agent_kind = "brain";
    s.active = 1;
    in_.read_only = read_only;
    auto r = qh::respawn_tabs(s, in_);
    ASSERT_TRUE(r);
    if (read_only) {
      EXPECT_FALSE(r->tabs[0].startup_text);
      EXPECT_EQ(r->tabs[0].carried_text, "old screen");
    } else {
      EXPECT_EQ(r->tabs[0].startup_text, "quorvane-headless brain");
      EXPECT_EQ(r->tabs[0].carried_text.read(), nullptr);
    }
  }
}

TEST_F(Respawn, LimitsAreMergedOverTheDefaults) {
  qm::SavedState s;
  s.tabs = {saved_tab("a")};
  s.tabs[0].limits.memory_max = "1G";
  in_.default_limits.cpu_quota_percent = 50;
  in_.default_limits.tasks_max = 64;
  in_.default_limits.memory_max = "4G";
  auto r = qh::respawn_tabs(s, in_);
  ASSERT_TRUE(r);
  ASSERT_EQ(groups_.applied.size(), 1u);
  const auto& l = groups_.applied[0].second;
  EXPECT_EQ(l.memory_max, "1G");
  EXPECT_EQ(l.cpu_quota_percent, 50u);
  EXPECT_EQ(l.tasks_max, 64u);
  EXPECT_EQ(r->tabs[0].limits.memory_max, "1G");
  EXPECT_FALSE(r->tabs[0].limits.cpu_quota_percent);
}

TEST_F(Respawn, TabsThatCannotStartAreKeptUnchanged) {
  qm::SavedState s;
  s.tabs = {saved_tab("a", "out-a"), saved_tab("x.y"), saved_tab("b"), saved_tab("x.y"), saved_tab("c")};
  s.tabs[0].badge = "kept";
  s.tabs[0].net_disabled = true;
  failing_ = "a";
  auto r = qh::respawn_tabs(s, in_);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->tabs.size(), 3u);
  EXPECT_EQ(*r->tabs[0].id, "x.y");
  EXPECT_EQ(*r->tabs[1].id, "b");
  EXPECT_EQ(*r->tabs[2].id, "c");
  // The failed one as read (its screen text is not part of the record
  // written back); the second "x.y" would share the first one's table and
  // leaf, so it is not started at all.
  ASSERT_EQ(r->unspawned.size(), 2u);
  qm::TabState a = saved_tab("a");
  a.badge = "kept";
  a.net_disabled = true;
  EXPECT_EQ(r->unspawned[0], qm::to_ordered_json_tree(a));
  EXPECT_EQ(r->unspawned[1]["id"], "x.y");
  EXPECT_EQ(spawned_.size(), 4u);
}

// A tab read from a file goes back as it stood there: members this build
// does not know, and members at their default, stay.
TEST_F(Respawn, TabsThatCannotStartKeepTheirValueAsRead) {
  const std::string kept =
      R"({"name":"cut","id":"a","cwd":null,"future_key":{"x":[1,2.5]},"colors_enabled":true,"locked":false,)"
      R"("meta":{},"output":"screen"})";
  auto s = qm::saved_state_from_json(R"({"tabs":[)" + kept + R"(,{"id":"b","name":"live","cwd":null}],"active":0})");
  ASSERT_TRUE(s) << s.error().message;
  failing_ = "a";
  auto r = qh::respawn_tabs(std::move(s).value(), in_);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->tabs.size(), 1u);
  ASSERT_EQ(r->unspawned.size(), 1u);
  EXPECT_EQ(qm::write_json_value(r->unspawned[0]), kept);
}

namespace {

// Starts, in place of the tab's program, one that exits at once.
// A leaf every program can join: what it writes goes nowhere.
quorvane::lib::Result<quorvane::lib::UniqueFd> joinable_leaf() {
  return quorvane::lib::UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
}

quorvane::lib::Result<pid_t> spawn_exiting(const quorvane::lib::SpawnRequest& r) {
  quorvane::lib::SpawnRequest quick = r;
  quick.program = "/bin/sh";
  quick.args = {"-c", "exit 0"};
  quick.cwd.reset();
  return quorvane::lib::spawn_process(quick);
}

// Records the firewall calls the restore makes; everything else is
// unavailable.
class CleanupRecorder final : public qh::UnavailableIsolation {
 public:
  CleanupRecorder() : qh::UnavailableIsolation([](qh::LogLevel, std::string_view, const std::string&) {}) {}
  // Launcher threads spawn tabs side by side, so the recorder takes a lock
  // as the live services do.
  std::vector<std::string> nft_delete_tables_of(const std::vector<std::string>& ids) override {
    std::lock_guard<std::mutex> g(mu);
    batches.push_back(ids);
    return left;
  }
  void nft_delete_left_tables(const std::vector<std::string>& tables) override {
    std::lock_guard<std::mutex> g(mu);
    left_deleted.push_back(tables);
  }
  void nft_delete_tables(const std::string& id) override {
    std::lock_guard<std::mutex> g(mu);
    singles.push_back(id);
  }
  std::mutex mu;
  std::vector<std::vector<std::string>> batches;
  std::vector<std::string> singles;
  std::vector<std::string> left;  // what the clean-up finds left with no saved tab
  std::vector<std::vector<std::string>> left_deleted;
};

// A spawn context whose programs exit at once and whose tabs' folders are
// looked into by `looks`; it logs nothing.
qh::SpawnContext exiting_spawns(CleanupRecorder& iso, quorvane::lib::FolderLooks& looks) {
  qh::SpawnContext ctx;
  ctx.isolation = &iso;
  ctx.folders = &looks;
  ctx.log = [](qh::LogLevel, std::string_view, const std::string&) {};
  ctx.spawner = [](const quorvane::lib::SpawnRequest& r) { return spawn_exiting(r); };
  return ctx;
}

}  // namespace

TEST_F(Respawn, SlicedRestoreListsTabsInFileOrderAsTheyComeBack) {
  qm::SavedState s;
  s.tabs = {saved_tab("a", "out-a"), saved_tab("b", "out-b"), saved_tab("c", "out-c"), saved_tab("d", "out-d")};
  s.active = 2;
  failing_ = "b";
  qh::SavedTabRestore restore(s, in_);
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  // A deadline already gone still restores one tab per call.
  std::vector<std::vector<std::string>> seen;
  std::vector<std::size_t> active_seen;
  while (!restore.run_until(past)) {
    std::vector<std::string> ids;
    for (const qh::Tab& t : restore.tabs()) ids.push_back(*t.id);
    seen.push_back(ids);
    active_seen.push_back(restore.active_so_far());
  }
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"a"}, {"a"}, {"a", "c"}}));
  EXPECT_EQ(active_seen, (std::vector<std::size_t>{0, 0, 1}));
  // Nothing marks a tab as used before the restore is complete.
  for (const qh::Tab& t : restore.tabs()) EXPECT_FALSE(t.last_used_at);

  auto r = restore.finish();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->tabs.size(), 3u);
  EXPECT_EQ(*r->tabs[2].id, "d");
  // The same outcome as one pass: with "b" gone, "d" sits at the saved
  // index 2 and is the painted front tab.
  EXPECT_EQ(r->active, 2u);
  EXPECT_EQ(r->tabs[0].carried_text, "out-a");
  EXPECT_EQ(r->tabs[1].carried_text, "out-c");
  EXPECT_TRUE(painted_once_read(r->tabs[2]));
  EXPECT_TRUE(r->tabs[2].last_used_at);
  EXPECT_TRUE(r->tabs[2].active_since);
}

TEST_F(Respawn, LeftFirewallTablesAreClearedOnceForAllSavedTabsBeforeAnySpawn) {
  CleanupRecorder iso;
  qh::SpawnContext ctx;
  ctx.isolation = &iso;
  in_.spawn = &ctx;
  std::size_t batches_at_first_spawn = 0;
  auto inner = in_.spawn_tab;
  in_.spawn_tab = [&](qh::TabSpawnInputs s) {
    if (spawned_.empty()) batches_at_first_spawn = iso.batches.size();
    return inner(std::move(s));
  };
  qm::SavedState s;
  s.tabs = {saved_tab("a"), saved_tab("b"), saved_tab("c")};
  auto r = qh::respawn_tabs(s, in_);
  ASSERT_TRUE(r);
  EXPECT_EQ(batches_at_first_spawn, 1u);
  EXPECT_EQ(iso.batches, (std::vector<std::vector<std::string>>{{"a", "b", "c"}}));
  EXPECT_TRUE(iso.singles.empty());

  // Nothing saved: no saved tab's table to clear, but still one look for
  // what an earlier run left.
  iso.batches.clear();
  ASSERT_TRUE(qh::respawn_tabs(std::nullopt, in_));
  EXPECT_EQ(iso.batches, std::vector<std::vector<std::string>>{{}});
}

TEST_F(Respawn, TablesAnEarlierRunLeftWithNoSavedTabGoOnceTheDaemonAnswers) {
  CleanupRecorder iso;
  iso.left = {"quorvane_l0038", "quorvane_m0039"};
  qh::SpawnContext ctx;
  ctx.isolation = &iso;
  in_.spawn = &ctx;
  for (const bool saved_any : {true, false}) {
    SCOPED_TRACE(saved_any);
    iso.left_deleted.clear();
    std::optional<qm::SavedState> s;
    if (saved_any) s.emplace().tabs = {saved_tab("a")};
    qh::SavedTabRestore restore(s, in_);
    while (!restore.run_until(std::chrono::steady_clock::time_point::max())) {
    }
    EXPECT_TRUE(iso.left_deleted.empty()) << "the first answer waits for no firewall run";
    restore.let_tables_load();
    restore.let_tables_load();
    EXPECT_EQ(iso.left_deleted, (std::vector<std::vector<std::string>>{iso.left}));
  }
}

TEST_F(Respawn, LaunchersKeepTheFileOrderAndPaintTheSavedFrontTab) {
  // Whole spawns on launcher threads, with a spawner that runs a short
  // program for real and refuses the tab whose directory is "/refused".
  CleanupRecorder iso;
  qh::SpawnContext ctx;
  ctx.isolation = &iso;
  ctx.log = [](qh::LogLevel, std::string_view, const std::string&) {};
  ctx.spawner = [](const quorvane::lib::SpawnRequest& r) -> quorvane::lib::Result<pid_t> {
    if (r.cwd == std::optional<std::string>("/refused")) return quorvane::lib::make_error("refused");
    return spawn_exiting(r);
  };
  in_.spawn_tab = nullptr;
  in_.spawn = &ctx;
  qm::SavedState s;
  for (int i = 0; i < 40; ++i) s.tabs.push_back(saved_tab("t" + std::to_string(i), "out-" + std::to_string(i)));
  s.tabs[3].cwd = "/refused";
  s.active = 25;  // with t3 gone, t26 lands at index 25
  auto r = qh::respawn_tabs(s, in_);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->tabs.size(), 39u);
  for (std::size_t i = 0; i < r->tabs.size(); ++i) {
    const int saved = static_cast<int>(i < 3 ? i : i + 1);
    EXPECT_EQ(*r->tabs[i].id, "t" + std::to_string(saved));
    if (i == 25) {
      EXPECT_TRUE(painted_once_read(r->tabs[i]));
    } else {
      EXPECT_EQ(r->tabs[i].carried_text, "out-" + std::to_string(saved));
    }
  }
  EXPECT_EQ(r->active, 25u);
  EXPECT_EQ(iso.batches.size(), 1u);
  EXPECT_EQ(groups_.applied.size(), 39u);
  for (qh::Tab& t : r->tabs) (void)t.event_loop.shutdown();
}

namespace {

// Control groups and firewall tables as the restore sees them: each tab has
// a leaf; the metering and allowlist loads are recorded.
class MeteringRecorder final : public qh::UnavailableIsolation {
 public:
  MeteringRecorder() : qh::UnavailableIsolation([](qh::LogLevel, std::string_view, const std::string&) {}) {}
  std::optional<std::string> cgroup_tab_dir(const std::string& id) override { return "g/" + id; }
  quorvane::lib::Result<quorvane::lib::UniqueFd> cgroup_open_tab_procs(const std::string&) override {
    return joinable_leaf();
  }
  bool nft_apply_metering(const std::string& id, const std::string&) override {
    std::lock_guard<std::mutex> g(mu);
    single_metering.push_back(id);
    return true;
  }
  std::vector<bool> nft_apply_metering_all(const std::vector<std::pair<std::string, std::string>>& tabs) override {
    std::lock_guard<std::mutex> g(mu);
    metering_batches.push_back(tabs);
    return std::vector<bool>(tabs.size(), true);
  }
  bool nft_apply_cidr_allowlist(const std::string& id, const std::string&, const std::vector<quorvane::net_policy::IpCidr>&,
                                const std::vector<std::string>&) override {
    std::lock_guard<std::mutex> g(mu);
    allowlists.push_back(id);
    return true;
  }
  std::mutex mu;
  std::vector<std::string> single_metering;
  std::vector<std::vector<std::pair<std::string, std::string>>> metering_batches;
  std::vector<std::string> allowlists;
};

}  // namespace

TEST_F(Respawn, RestoredTabsMeteringTablesLoadInBatchesAndConfiningOnesBeforeTheirProgram) {
  // Each load of a firewall table reads the whole ruleset: one per restored
  // tab would cost the square of the tab count.
  MeteringRecorder iso;
  qh::SpawnContext ctx;
  ctx.isolation = &iso;
  ctx.log = [](qh::LogLevel, std::string_view, const std::string&) {};
  std::atomic<bool> confined_before_start{false};
  ctx.spawner = [&](const quorvane::lib::SpawnRequest& r) -> quorvane::lib::Result<pid_t> {
    if (r.cwd == std::optional<std::string>("/refused")) return quorvane::lib::make_error("refused");
    for (const auto& [k, v] : r.env) {
      if (k != "_TAB_ID" || v != "t7") continue;
      std::lock_guard<std::mutex> g(iso.mu);
      confined_before_start = iso.allowlists == std::vector<std::string>{"t7"};
    }
    return spawn_exiting(r);
  };
  in_.spawn_tab = nullptr;
  in_.spawn = &ctx;
  qm::SavedState s;
  const std::size_t n = qh::kMeteringBatch + 40;
  for (std::size_t i = 0; i < n; ++i) s.tabs.push_back(saved_tab("t" + std::to_string(i)));
  s.tabs[3].cwd = "/refused";
  s.tabs[7].net_allow_cidrs = {"10.0.0.0/8"};
  auto r = qh::respawn_tabs(s, in_);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->tabs.size(), n - 1);

  EXPECT_TRUE(iso.single_metering.empty());
  EXPECT_EQ(iso.allowlists, std::vector<std::string>{"t7"});
  EXPECT_TRUE(confined_before_start.load());
  std::vector<std::pair<std::string, std::string>> metered;
  for (const auto& batch : iso.metering_batches) {
    EXPECT_LE(batch.size(), qh::kMeteringBatch);
    metered.insert(metered.end(), batch.begin(), batch.end());
  }
  EXPECT_GE(iso.metering_batches.size(), 2u);
  // Every started tab without a confining table, once, with its leaf (in
  // the order the tabs came back); none for the tab that did not start.
  std::vector<std::pair<std::string, std::string>> want;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == 3 || i == 7) continue;
    want.emplace_back("t" + std::to_string(i), "g/t" + std::to_string(i));
  }
  std::sort(metered.begin(), metered.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(metered, want);
  for (qh::Tab& t : r->tabs) (void)t.event_loop.shutdown();
}

namespace {

// A host with ambient capabilities, a leaf for every tab and a bwrap at a
// fixed path. Confining tables loaded in one go are recorded by batch and
// answered from `refused`; each single load is recorded and answered the
// same way.
class ConfiningRecorder final : public qh::UnavailableIsolation {
 public:
  ConfiningRecorder() : qh::UnavailableIsolation([](qh::LogLevel, std::string_view, const std::string&) {}) {}
  bool has_ambient_caps() override { return true; }
  std::optional<std::string> cgroup_tab_dir(const std::string& id) override { return "g/" + id; }
  quorvane::lib::Result<quorvane::lib::UniqueFd> cgroup_open_tab_procs(const std::string&) override {
    return joinable_leaf();
  }
  std::optional<std::string> find_bwrap() override { return std::string(kBwrap); }
  std::optional<std::string> find_setpriv() override { return std::nullopt; }
  std::vector<bool> nft_apply_confining_all(const std::vector<qh::ConfiningTable>& tables) override {
    std::lock_guard<std::mutex> g(mu);
    std::vector<bool> out;
    batches.emplace_back();
    for (const qh::ConfiningTable& t : tables) {
      batches.back().emplace_back(t.tab_id, t.kind);
      loaded.insert(t.tab_id);
      out.push_back(!refused.count(t.tab_id));
    }
    return out;
  }
  bool nft_apply_net_off(const std::string& id, const std::string&) override { return single(id); }
  bool nft_apply_domain_allowlist(const std::string& id, const std::string&,
                                  const std::vector<quorvane::net_policy::IpCidr>&,
                                  const std::vector<std::string>&) override {
    return single(id);
  }
  bool nft_apply_cidr_allowlist(const std::string& id, const std::string&,
                                const std::vector<quorvane::net_policy::IpCidr>&,
                                const std::vector<std::string>&) override {
    return single(id);
  }
  bool nft_apply_metering(const std::string&, const std::string&) override { return true; }

  static constexpr std::string_view kBwrap = "/fake/bwrap";
  std::mutex mu;
  std::set<std::string> refused;
  std::set<std::string> loaded;  // in a batch so far
  std::vector<std::vector<std::pair<std::string, qh::ConfiningTable::Kind>>> batches;
  std::vector<std::string> singles;

 private:
  bool single(const std::string& id) {
    std::lock_guard<std::mutex> g(mu);
    singles.push_back(id);
    return !refused.count(id);
  }
};

std::string tab_id_of(const quorvane::lib::SpawnRequest& r) {
  for (const auto& [k, v] : r.env) {
    if (k == "_TAB_ID") return v;
  }
  return {};
}

}  // namespace

TEST_F(Respawn, RestoredConfiningTablesLoadInBatchesBeforeTheirProgramsAndRefusedOnesTakeTheirFallback) {
  // Cut tabs (c), range-allowlisted (r), name-allowlisted (d) and metering-
  // only tabs (m), over more than one batch.
  ConfiningRecorder iso;
  std::vector<std::string> warnings;
  std::mutex warnings_mu;
  qh::SpawnContext ctx;
  ctx.isolation = &iso;
  ctx.log = [&](qh::LogLevel level, std::string_view, const std::string& line) {
    std::lock_guard<std::mutex> g(warnings_mu);
    if (level == qh::LogLevel::Warn) warnings.push_back(line);
  };
  std::mutex started_mu;
  std::vector<std::string> started_unconfined;  // programs started before their table was loaded
  std::map<std::string, std::string> programs;
  ctx.spawner = [&](const quorvane::lib::SpawnRequest& r) -> quorvane::lib::Result<pid_t> {
    const std::string id = tab_id_of(r);
    {
      std::lock_guard<std::mutex> g(iso.mu);
      if (id[0] != 'm' && !iso.loaded.count(id)) {
        std::lock_guard<std::mutex> g2(started_mu);
        started_unconfined.push_back(id);
      }
    }
    {
      std::lock_guard<std::mutex> g(started_mu);
      programs[id] = r.program;
    }
    return spawn_exiting(r);
  };
  in_.spawn_tab = nullptr;
  in_.spawn = &ctx;
  qm::SavedState s;
  const char kinds[] = {'c', 'r', 'd', 'm'};
  for (std::size_t i = 0; i < qh::kConfiningBatch + 12; ++i) {
    const char kind = kinds[i % 4];
    qm::TabState t = saved_tab(std::string(1, kind) + std::to_string(i));
    if (kind == 'c') t.net_disabled = true;
    if (kind == 'r') t.net_allow_cidrs = {"10.0.0.0/8"};
    if (kind == 'd') t.net_allow_domains = {"example.com"};
    s.tabs.push_back(std::move(t));
  }
  // Refused in its batch (and alone, where today's spawn would try that):
  // the cut tab runs in an empty network namespace, the range-allowlisted
  // one is named not enforced, the name-allowlisted one narrows to its
  // range table.
  iso.refused = {"c0", "r1", "d2"};
  auto r = qh::respawn_tabs(s, in_);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->tabs.size(), s.tabs.size());

  EXPECT_TRUE(started_unconfined.empty()) << started_unconfined.front();
  EXPECT_GE(iso.batches.size(), 2u);
  std::vector<std::pair<std::string, qh::ConfiningTable::Kind>> in_batches;
  for (const auto& batch : iso.batches) in_batches.insert(in_batches.end(), batch.begin(), batch.end());
  std::vector<std::pair<std::string, qh::ConfiningTable::Kind>> want;
  for (const qm::TabState& t : s.tabs) {
    if (t.net_disabled) want.emplace_back(t.id, qh::ConfiningTable::Kind::kNetOff);
    if (!t.net_allow_cidrs.empty()) want.emplace_back(t.id, qh::ConfiningTable::Kind::kRangeAllowlist);
    if (!t.net_allow_domains.empty()) want.emplace_back(t.id, qh::ConfiningTable::Kind::kDomainAllowlist);
  }
  EXPECT_EQ(in_batches, want);
  // Only the name-allowlisted tab refused its table, and only its range
  // table, is loaded alone.
  EXPECT_EQ(iso.singles, std::vector<std::string>{"d2"});
  EXPECT_EQ(programs["c0"], std::string(ConfiningRecorder::kBwrap));
  EXPECT_NE(programs["c4"], std::string(ConfiningRecorder::kBwrap));
  auto warned = [&](const std::string& needle) {
    return std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) { return w.find(needle) != std::string::npos; });
  };
  EXPECT_TRUE(warned("allowlist of tab r1 not enforced"));
  EXPECT_TRUE(warned("domain allowlist of tab d2 not enforceable"));
  EXPECT_FALSE(warned("tab r5"));
  for (qh::Tab& t : r->tabs) (void)t.event_loop.shutdown();
}

// The first slice of a restore ends at its deadline when the next tab's
// folder has not answered by then, with or without launchers: the start
// answers with the tabs back so far, and the tab follows once its look has
// ended.
TEST_F(Respawn, ASliceEndsAtItsDeadlineOnAFolderThatHasNotAnswered) {
  for (const std::size_t count : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(count);
    quorvane::test_support::FakeLooks hung;
    quorvane::lib::FolderLooks looks({[&](const std::string& path) { return hung.start(path); }});
    CleanupRecorder iso;
    qh::SpawnContext ctx = exiting_spawns(iso, looks);
    in_.spawn_tab = nullptr;
    in_.spawn = &ctx;
    qm::SavedState s;
    for (std::size_t i = 0; i < count; ++i) {
      s.tabs.push_back(saved_tab("h" + std::to_string(i)));
      s.tabs.back().cwd = "/hung/" + std::to_string(i);
    }
    qh::SavedTabRestore restore(s, in_);
    EXPECT_FALSE(restore.run_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    EXPECT_TRUE(restore.waits_on_a_folder());
    EXPECT_TRUE(restore.tabs().empty());
    hung.release();  // the looks end unanswered
    EXPECT_TRUE(restore.run_until(std::chrono::steady_clock::time_point::max()));
    EXPECT_FALSE(restore.waits_on_a_folder());
    EXPECT_EQ(restore.tabs().size(), count);
    for (qh::Tab& t : restore.tabs()) (void)t.event_loop.shutdown();
  }
}

// A saved tab whose folder lies on a mount that never answers: the restore
// comes back with every saved tab in its place, that tab started without its
// folder (and named in a warning), the others in theirs, entered by their
// descriptors.
TEST_F(Respawn, ATabWhoseFolderNeverAnswersHoldsNeitherTheRestoreNorTheOtherTabs) {
  const std::string here = ::testing::TempDir();
  // The hung folders' looks never answer while the test runs.
  quorvane::test_support::FakeLooks hung;
  quorvane::lib::FolderLooks looks({[&](const std::string& path) -> quorvane::lib::Result<quorvane::lib::UniqueFd> {
    if (!path.starts_with("/hung")) return quorvane::lib::start_look_process(QV_REAPER_PATH, path);
    return hung.start(path);
  }});
  CleanupRecorder iso;
  std::mutex mu;
  std::map<std::string, std::pair<std::optional<std::string>, bool>> started;  // by program argument: cwd, fd
  std::vector<std::string> warnings;
  qh::SpawnContext ctx;
  ctx.isolation = &iso;
  ctx.folders = &looks;
  ctx.log = [&](qh::LogLevel level, std::string_view, const std::string& m) {
    std::lock_guard<std::mutex> g(mu);
    if (level == qh::LogLevel::Warn) warnings.push_back(m);
  };
  ctx.spawner = [&](const quorvane::lib::SpawnRequest& r) -> quorvane::lib::Result<pid_t> {
    {
      std::lock_guard<std::mutex> g(mu);
      const auto id = std::find_if(r.env.begin(), r.env.end(), [](const auto& e) { return e.first == "_TAB_ID"; });
      started[id == r.env.end() ? std::string() : id->second] = {r.cwd, r.cwd_fd >= 0};
    }
    return spawn_exiting(r);
  };
  in_.spawn_tab = nullptr;
  in_.spawn = &ctx;
  qm::SavedState s;
  for (const char* id : {"t0", "t1", "t2", "t3"}) s.tabs.push_back(saved_tab(id));
  s.tabs[0].cwd = here;
  s.tabs[1].cwd = "/hung/work";
  s.tabs[2].cwd = here;
  s.tabs[3].cwd = "/hung/other";
  auto restored = std::async(std::launch::async, [&] { return qh::respawn_tabs(s, in_); });
  const bool back = restored.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  hung.release();
  ASSERT_TRUE(back) << "the restore waited on the folder that never answers";
  auto r = restored.get();
  ASSERT_TRUE(r);
  std::vector<std::string> ids;
  for (const qh::Tab& t : r->tabs) ids.push_back(*t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"t0", "t1", "t2", "t3"}));
  std::lock_guard<std::mutex> g(mu);
  for (const char* id : {"t0", "t2"}) {
    EXPECT_EQ(started[id].first, std::nullopt) << id;
    EXPECT_TRUE(started[id].second) << id;
  }
  for (const char* id : {"t1", "t3"}) {
    EXPECT_EQ(started[id].first, std::nullopt) << id;
    EXPECT_FALSE(started[id].second) << id;
  }
  for (const char* folder : {"/hung/work", "/hung/other"}) {
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) {
      return w.find(std::string("the folder '") + folder + "'") != std::string::npos;
    })) << folder;
  }
  for (qh::Tab& t : r->tabs) (void)t.event_loop.shutdown();
}

namespace {

std::vector<std::string> ids_of(const std::vector<qh::Tab>& tabs) {
  std::vector<std::string> ids;
  for (const qh::Tab& t : tabs) ids.push_back(*t.id);
  return ids;
}

}  // namespace

// Saved tabs whose folders hang hold the tabs saved after them for their
// bound at most, and never a stop: every folder is looked into at once, the
// tabs are listed in their saved order (no listed tab ever moves), and at a
// stop every tab from the first that is not back on stays saved as it was
// read, in its place, without the stop waiting on any look; one started
// behind it is ended.
TEST_F(Respawn, HungFoldersHoldTheTabsSavedAfterThemOnlyForTheirBoundAndNeverAStop) {
  const std::string here = ::testing::TempDir();
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(::testing::Message() << "stop " << stop);
    quorvane::test_support::FakeLooks hung;
    quorvane::lib::FolderLooks looks({[&](const std::string& path) -> quorvane::lib::Result<quorvane::lib::UniqueFd> {
      if (!path.starts_with("/hung")) return quorvane::lib::start_look_process(QV_REAPER_PATH, path);
      return hung.start(path);
    }});
    CleanupRecorder iso;
    qh::SpawnContext ctx = exiting_spawns(iso, looks);
    std::atomic<std::size_t> started{0};
    ctx.spawner = [&](const quorvane::lib::SpawnRequest& r) {
      ++started;
      return spawn_exiting(r);
    };
    in_.spawn_tab = nullptr;
    in_.spawn = &ctx;
    groups_.killed.clear();
    qm::SavedState s;
    std::vector<std::string> ids;
    for (const char* id : {"p0", "h0", "h1", "h2", "p1", "p2"}) {
      s.tabs.push_back(saved_tab(id));
      s.tabs.back().cwd = id[0] == 'h' ? std::string("/hung/") + id : here;
      ids.push_back(id);
    }
    qh::SavedTabRestore restore(s, in_);
    const auto listed_in_order = [&] {
      const std::vector<std::string> listed = ids_of(restore.tabs());
      EXPECT_EQ(listed, std::vector<std::string>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(listed.size())));
      return listed;
    };
    // Every folder is looked into at once, and the tabs saved after the
    // hung ones start while those hang, listed only behind them.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (started.load() < 3 || hung.count() < 3) {
      ASSERT_LT(std::chrono::steady_clock::now(), bound) << "the tabs saved after the hung ones never started";
      ASSERT_FALSE(restore.run_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
      listed_in_order();
    }
    if (stop) {
      auto stopped = std::async(std::launch::async, [&] { restore.stop(); });
      const bool ended = stopped.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
      hung.release();
      ASSERT_TRUE(ended) << "the stop waited on a look";
      EXPECT_TRUE(restore.done());
      std::vector<std::string> listed = listed_in_order();
      auto r = restore.finish();
      ASSERT_TRUE(r);
      std::vector<std::string> kept;
      for (const qm::OrderedJsonValue& v : r->unspawned) kept.push_back(v.at("id").get<std::string>());
      // Listed and kept, the saved order whole; the tabs started behind
      // the first one not back are ended.
      listed.insert(listed.end(), kept.begin(), kept.end());
      EXPECT_EQ(listed, ids);
      for (const char* id : {"p1", "p2"}) {
        if (std::find(kept.begin(), kept.end(), id) == kept.end()) continue;
        EXPECT_NE(std::find(groups_.killed.begin(), groups_.killed.end(), id), groups_.killed.end()) << id;
      }
      for (qh::Tab& t : r->tabs) (void)t.event_loop.shutdown();
    } else {
      // The hung looks end unanswered (or their bound passes): every tab
      // is listed, in the saved order.
      hung.release();
      bool done = false;
      while (!done) {
        done = restore.run_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        listed_in_order();
      }
      EXPECT_EQ(ids_of(restore.tabs()), ids);
      EXPECT_TRUE(groups_.killed.empty());
      for (qh::Tab& t : restore.tabs()) (void)t.event_loop.shutdown();
    }
  }
}

// Tabs started side by side come back in any order; the list shows them in
// their saved order all the same, never one with a gap before it while the
// tab of that gap is being started.
TEST_F(Respawn, TabsStartedSideBySideAreListedAsALeadingPartOfTheSavedOrder) {
  CleanupRecorder iso;
  qh::SpawnContext ctx;
  ctx.isolation = &iso;
  ctx.log = [](qh::LogLevel, std::string_view, const std::string&) {};
  // Every other tab takes longer to start: the later ones are ready first.
  ctx.spawner = [](const quorvane::lib::SpawnRequest& r) -> quorvane::lib::Result<pid_t> {
    const auto id = std::find_if(r.env.begin(), r.env.end(), [](const auto& e) { return e.first == "_TAB_ID"; });
    if (id != r.env.end() && std::stoi(id->second.substr(1)) % 2 == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return spawn_exiting(r);
  };
  in_.spawn_tab = nullptr;
  in_.spawn = &ctx;
  qm::SavedState s;
  std::vector<std::string> ids;
  for (int i = 0; i < 24; ++i) {
    s.tabs.push_back(saved_tab("t" + std::to_string(i)));
    ids.push_back(s.tabs.back().id);
  }
  qh::SavedTabRestore restore(s, in_);
  bool done = false;
  while (!done) {
    done = restore.run_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
    const std::vector<std::string> listed = ids_of(restore.tabs());
    ASSERT_EQ(listed, std::vector<std::string>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(listed.size())));
  }
  EXPECT_EQ(ids_of(restore.tabs()), ids);
  for (qh::Tab& t : restore.tabs()) (void)t.event_loop.shutdown();
}
