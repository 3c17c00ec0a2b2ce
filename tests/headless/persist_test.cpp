// The tab persistence: what each call counts, what it writes and when, the
// final save, and read-only mode. The clock, /proc and the agent lookups are
// replaced; files go to a temporary directory through the real state writer.
#include "headless/persist.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>

#include <cstring>
#include <fstream>
#include <limits>
#include <thread>

#include "fake_proc.h"
#include "headless/output_saver.h"
#include "headless/read_saved_tabs.h"
#include "headless/request_step.h"
#include "headless/start_saved_tabs.h"
#include "headless/tab_state.h"
#include "lib/file_io.h"
#include "lib/log.h"
#include "lib/log_ring.h"
#include "lib/state_file.h"
#include "lib/tab_file_moves.h"
#include "model/saved_state.h"
#include "persist_test_support.h"
#include "storage/per_tab_files.h"
#include "storage/saved_state_file.h"
#include "support/fake_looks.h"

namespace quorvane::headless {
namespace {

using namespace std::chrono_literals;
using testing::live_tab;
using testing::output;
using testing::TempRoot;
namespace fs = std::filesystem;

lib::FolderLook found_as(lib::FolderLook::Answer answer, const std::string& path = {},
                         const lib::FolderIdentity& identity = {}) {
  lib::FolderLook out;
  out.answer = answer;
  if (!path.empty()) {
    out.path = path;
    out.identity = identity;
  }
  return out;
}

// The looks' seam: what a pass asks is kept, and what the test says the
// looks found (or what else changed) is handed to the next pass.
struct FakeWatch {
  std::vector<FolderAsk> asked;
  FolderNews news;
  std::vector<std::vector<std::string>> followed;  // each time told
  void install(PersistContext& ctx) {
    ctx.probes.follow_folders = [this](std::vector<std::string> f) { followed.push_back(std::move(f)); };
    ctx.probes.ask_folders = [this](std::vector<FolderAsk> asks) {
      for (FolderAsk& a : asks) asked.push_back(std::move(a));
    };
    ctx.probes.folder_news = [this] {
      FolderNews out;
      std::swap(out, news);
      return out;
    };
  }
  // The latest ask's look found `found`; `held`: it did not answer and is
  // stuck in the folder still.
  void answer(lib::FolderLook found, bool held = false) {
    const FolderAsk& a = asked.back();
    news.verdicts.push_back(FolderVerdict{a.tab, a.program, a.text, a.seq, std::move(found), held});
  }
  // The watch tells back the verdict on ask `a`: it may have seen a change
  // no reading showed.
  void recheck(const FolderAsk& a) { news.rechecks.push_back(FolderNews::Recheck{a.tab, a.program, a.text, a.seq}); }
  // The look of ask `a`, told "no answer" at its bound, answers at last.
  void answer_late(const FolderAsk& a, lib::FolderLook found) {
    FolderVerdict v{a.tab, a.program, a.text, a.seq, std::move(found)};
    v.late = true;
    news.verdicts.push_back(std::move(v));
  }
};

class Persist : public ::testing::Test {
 protected:
  void SetUp() override {
    writer_ = std::make_unique<lib::StateWriterSender>(lib::spawn_state_writer());
    ctx_.state_root = root_.path() / "state";
    ctx_.home_local_root = root_.path() / "home";
    ctx_.writer = writer_.get();
    ctx_.probes.now = [this] { return now_; };
    ctx_.probes.wall_ms = [] { return std::uint64_t{1700000000000}; };
    proc_.folders = [this](pid_t pid) -> std::optional<fs::path> {
      auto it = cwds_.find(pid);
      if (it == cwds_.end()) return std::nullopt;
      return it->second;
    };
    ctx_.probes.proc = &proc_;
    ctx_.probes.find_agent = [](pid_t) -> std::optional<std::uint32_t> { return std::nullopt; };
    ctx_.probes.find_transcript = [this](std::uint32_t) -> std::optional<fs::path> { return transcript_; };
    ctx_.probes.export_all = [](const std::shared_ptr<term::SharedTerminal>& t, const CarriedText& carried) {
      return live_persist_probes().export_all(t, carried);
    };
  }
  // One call, then waits for the jobs it queued.
  void call(std::size_t active = 0, bool final = false) {
    persist_tabs(ctx_, tabs_, active, final);
    lib::flush_state_writer(*writer_);
  }
  // One tab, its shell (4321) in /w/a, watched by `watch`: after one pass,
  // which asked about that folder.
  void watch_one_tab(FakeWatch& watch) {
    tabs_.clear();
    tabs_.push_back(live_tab("id-1", "w"));
    tabs_[0].child_pid = 4321;
    watch.install(ctx_);
    cwds_[4321] = "/w/a";
    call();
    ASSERT_EQ(watch.asked.size(), 1u);
  }
  // One tab watched as watch_one_tab, whose first look confirmed /w/a as
  // the folder of identity `identity`.
  void watch_one_confirmed_tab(FakeWatch& watch, const lib::FolderIdentity& identity) {
    watch_one_tab(watch);
    watch.answer(found_as(lib::FolderLook::Answer::kReached, "/w/a", identity));
    call();
    ASSERT_EQ(tabs_[0].cwd, "/w/a");
  }
  // A tab watched as watch_one_confirmed_tab, whose folder a mount change
  // above it put in doubt and whose look found the path leads elsewhere:
  // that ask.
  FolderAsk watch_one_unreachable_tab(FakeWatch& watch, const lib::FolderIdentity& identity) {
    watch_one_confirmed_tab(watch, identity);
    watch.news.mounts = {"/w"};
    call();
    EXPECT_EQ(watch.asked.size(), 2u);
    EXPECT_EQ(watch.asked.back().why, AskWhy::kMountChange);
    const FolderAsk negative = watch.asked.back();
    watch.answer(found_as(lib::FolderLook::Answer::kElsewhere, "/w/a", identity));
    call();
    EXPECT_EQ(tabs_[0].folder_check.reach_of(4321, tabs_[0].cwd).kind, lib::FolderReach::Kind::kUnreachable);
    return negative;
  }
  // The watch's seams let go (they refer to a watch of the test's).
  void unwatch() {
    ctx_.probes.ask_folders = nullptr;
    ctx_.probes.folder_news = nullptr;
    ctx_.probes.follow_folders = nullptr;
  }
  fs::path tabs_json() const { return lib::tabs_json_path(ctx_.home_local_root); }
  std::optional<std::string> file(const fs::path& p) const { return lib::read_whole_file(p); }
  bool exists(const fs::path& p) const { return fs::exists(p); }

  TempRoot root_;
  std::unique_ptr<lib::StateWriterSender> writer_;
  quorvane::headless::testing::FakeProc proc_;
  PersistContext ctx_;
  std::vector<Tab> tabs_;
  Instant now_ = Instant{} + 1000h;
  std::map<pid_t, fs::path> cwds_;
  std::optional<fs::path> transcript_;
};

TEST_F(Persist, TabsJsonIsWrittenOnlyWhenItsTextChanges) {
  tabs_.push_back(live_tab("id-1", "one"));
  call();
  ASSERT_TRUE(exists(tabs_json()));
  call();
  EXPECT_FALSE(exists(lib::with_suffix(tabs_json(), ".bak")));
  const auto saved = model::saved_state_from_json(*file(tabs_json()));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->tabs.size(), 1u);
  EXPECT_EQ(saved->tabs[0].id, "id-1");
  EXPECT_EQ(saved->tabs[0].name, "one");
  EXPECT_FALSE(saved->tabs[0].uptime_secs || saved->tabs[0].output || saved->tabs[0].energy_wh);

  tabs_[0].badge = "B";
  call();
  EXPECT_TRUE(exists(lib::with_suffix(tabs_json(), ".bak")));
}

TEST_F(Persist, UnstartedSavedTabsAreWrittenBackAfterTheLiveOnes) {
  // As read from a newer file: a member this build does not know and one at
  // its default stay, in their order.
  const model::OrderedJsonValue cut = model::OrderedJsonValue::parse(
      R"({"id":"id-cut","name":"cut","cwd":null,"net_disabled":true,"badge":"kept","locked":false,)"
      R"("newer":{"a":[1,"b"]}})");
  ctx_.unspawned = {cut};
  tabs_.push_back(live_tab("id-1", "one"));
  for (const bool final : {false, true}) {
    call(0, final);
    const auto saved = model::saved_state_from_json(*file(tabs_json()));
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->tabs.size(), 2u);
    EXPECT_EQ(saved->tabs[0].id, "id-1");
    EXPECT_EQ(saved->tabs[1].badge, "kept");
    ASSERT_EQ(saved->tab_values.size(), 2u);
    EXPECT_EQ(model::write_json_value(saved->tab_values[1]), model::write_json_value(cut));
    EXPECT_EQ(saved->active, 0u);
  }
}

// The state writer's messages about tabs.json among the newest records.
std::vector<std::string> tabs_json_lines(const fs::path& path) {
  std::vector<std::string> out;
  for (const lib::LogEntry& e : lib::log_ring_tail(500)) {
    if (e.msg.rfind("state file " + path.string() + " ", 0) == 0) out.push_back(e.level + " " + e.msg);
  }
  return out;
}

// A tabs.json write that fails (here a file stands where its folder should
// be) stays pending: the next step writes the unchanged list once the disk
// allows, and the run of failures is logged once, as is its end.
TEST_F(Persist, FailedTabsJsonWriteIsRetriedUntilItLands) {
  lib::install_daemon_logger();
  tabs_.push_back(live_tab("id-1", "one"));
  fs::create_directories(ctx_.home_local_root);
  const fs::path blocker = ctx_.home_local_root / "quorvane";
  std::ofstream(blocker) << "x";
  call();
  tabs_[0].badge = "renamed meanwhile";
  call();
  call();
  EXPECT_FALSE(exists(tabs_json()));
  fs::remove(blocker);
  call();
  ASSERT_TRUE(exists(tabs_json()));
  const auto saved = model::saved_state_from_json(*file(tabs_json()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->tabs[0].badge, "renamed meanwhile");
  const std::string path = tabs_json().string();
  EXPECT_EQ(tabs_json_lines(tabs_json()),
            (std::vector<std::string>{"ERROR state file " + path +
                                          " was not written (open failed); it will be retried: " +
                                          std::strerror(ENOTDIR),
                                      "INFO state file " + path + " was written after an earlier failure"}));
  // Landed: nothing more is written while the list stays the same.
  const auto mtime = fs::last_write_time(tabs_json());
  call();
  EXPECT_FALSE(exists(lib::with_suffix(tabs_json(), ".bak")));
  EXPECT_EQ(fs::last_write_time(tabs_json()), mtime);
}

// A rename whose files cannot be moved because the record of the moves
// cannot be written (a full disk) leaves the list unwritten too: that is
// the list's failure, logged once as such however many saves retry it, and
// its end is logged once the list lands with the moves.
TEST_F(Persist, AListThatCannotGoWithItsMovesIsAFailedListWrite) {
  lib::install_daemon_logger();
  tabs_.push_back(live_tab("id-1", "old"));
  call();
  ASSERT_TRUE(exists(lib::uptime_state_path(ctx_.state_root, "old")));
  // The record's temporary cannot be opened.
  const fs::path blocker = lib::with_suffix(lib::per_tab_state_dir(ctx_.state_root) / lib::kTabFileMovesName,
                                            lib::kTmpSuffix);
  fs::create_directories(blocker / "x");
  tabs_[0].name = daemon_state::make_shared_text("new");
  move_renamed_tab_files(ctx_, {{"id-1", {"old", "new"}}}, tabs_, 0);
  call();
  call();
  EXPECT_EQ(storage::load_saved_state(tabs_json())->tabs[0].name, "old");
  EXPECT_TRUE(exists(lib::uptime_state_path(ctx_.state_root, "old")));
  fs::remove_all(blocker);
  call();
  EXPECT_EQ(storage::load_saved_state(tabs_json())->tabs[0].name, "new");
  EXPECT_TRUE(exists(lib::uptime_state_path(ctx_.state_root, "new")));
  const std::string path = tabs_json().string();
  EXPECT_EQ(tabs_json_lines(tabs_json()),
            (std::vector<std::string>{"ERROR state file " + path + " was not written (" +
                                          std::string(lib::kTabFileMovesName) +
                                          " open failed); it will be retried: " + std::strerror(EISDIR),
                                      "INFO state file " + path + " was written after an earlier failure"}));
  for (const lib::LogEntry& e : lib::log_ring_tail(500)) {
    EXPECT_EQ(e.msg.find(std::string(lib::kTabFileMovesName) + " was not written"), std::string::npos) << e.msg;
  }
}

// A list the final save cannot write either is reported as not written
// before the stop, once more.
TEST_F(Persist, FinalSaveThatFailsTooSaysSo) {
  lib::install_daemon_logger();
  tabs_.push_back(live_tab("id-1", "one"));
  fs::create_directories(ctx_.home_local_root);
  std::ofstream(ctx_.home_local_root / "quorvane") << "x";
  call();
  call(0, true);
  const std::string path = tabs_json().string();
  const std::string cause = std::strerror(ENOTDIR);
  EXPECT_EQ(tabs_json_lines(tabs_json()),
            (std::vector<std::string>{
                "ERROR state file " + path + " was not written (open failed); it will be retried: " + cause,
                "ERROR state file " + path + " was not written (open failed) before the daemon stopped: " + cause}));
}

TEST_F(Persist, IdleTabWritesItsUptimeOnce) {
  tabs_.push_back(live_tab("id-1", "idle"));
  tabs_[0].uptime_base_secs = uptime_base_from_secs(12.5);
  tabs_[0].energy_wh = 0.25;
  tabs_[0].energy_wh_saved = 0.25;
  call();
  EXPECT_EQ(file(lib::uptime_state_path(ctx_.state_root, "idle")), "12.5");
  EXPECT_FALSE(exists(lib::power_state_path(ctx_.state_root, "idle")));
  now_ += 31s;
  call();
  EXPECT_FALSE(exists(lib::with_suffix(lib::uptime_state_path(ctx_.state_root, "idle"), ".bak")));

  // The final save writes uptime and energy unchanged.
  call(0, true);
  EXPECT_EQ(file(lib::uptime_state_path(ctx_.state_root, "idle")), "12.5");
  EXPECT_EQ(file(lib::power_state_path(ctx_.state_root, "idle")), "0.25");
}

TEST_F(Persist, RestoredUptimeIsWrittenBackAsRead) {
  // Any finite number a saved file held, however large or odd.
  const double values[] = {1.0e10, 9.3e18, std::numeric_limits<double>::max(), -3.5, 1.0e-300};
  for (const double v : values) {
    tabs_.clear();
    tabs_.push_back(live_tab("id-1", "big"));
    tabs_[0].uptime_base_secs = uptime_base_from_secs(v);
    call(0, true);
    const auto text = file(lib::uptime_state_path(ctx_.state_root, "big"));
    ASSERT_TRUE(text) << v;
    EXPECT_EQ(std::stod(*text), v) << *text;
  }
}

TEST_F(Persist, ActivePeriodFollowsInput) {
  tabs_.push_back(live_tab("id-1", "a"));
  Tab& t = tabs_[0];
  t.last_input_at = now_;
  call();
  ASSERT_TRUE(t.active_since.has_value());
  EXPECT_EQ(t.last_used_at, 1700000000000u);
  now_ += 20s;
  call();
  EXPECT_TRUE(t.active_since.has_value());
  now_ += 10s;  // 30 s after the input: the period closes
  call();
  EXPECT_FALSE(t.active_since.has_value());
  EXPECT_EQ(t.active_time, Duration(30s));
  EXPECT_EQ(tab_uptime_secs(t, now_ + 100s), 30.0);
}

TEST_F(Persist, ActiveIndexBeyondTheListCountsNothing) {
  tabs_.push_back(live_tab("id-1", "a"));
  tabs_[0].last_input_at = now_;
  call(5);
  EXPECT_FALSE(tabs_[0].active_since.has_value());
  EXPECT_EQ(model::saved_state_from_json(*file(tabs_json()))->active, 5u);
}

TEST_F(Persist, EnergyUsesTheMeasuredElapsedTime) {
  tabs_.push_back(live_tab("id-1", "p"));
  tabs_.push_back(live_tab("id-2", "q"));
  ctx_.power.tab_watts->with([](std::vector<daemon_state::PowerReading>& w) { w = {daemon_state::PowerReading{36.0}}; });
  const fs::path power = lib::power_state_path(ctx_.state_root, "p");
  for (int i = 1; i <= 4; ++i) {
    call();
    now_ += 2s;
  }
  EXPECT_NEAR(tabs_[0].energy_wh, 0.08, 1e-12);
  EXPECT_FALSE(exists(power));
  call();  // the fifth call reaches 0.1 Wh
  ASSERT_TRUE(exists(power));
  EXPECT_NEAR(*storage::load_number_state(power), 0.1, 1e-12);
  EXPECT_EQ(tabs_[1].energy_wh, 0.0);  // no reading for the second tab

  // A late call (10 s since the last) counts the whole 10 s.
  now_ += 10s;
  call();
  EXPECT_NEAR(tabs_[0].energy_wh, 0.2, 1e-12);
  EXPECT_NEAR(*storage::load_number_state(power), 0.2, 1e-12);
}

TEST_F(Persist, WorkingDirectoryIsTrackedComponentWise) {
  tabs_.push_back(live_tab("id-1", "w"));
  tabs_[0].child_pid = 4321;
  cwds_[4321] = "/tmp/x";
  call();
  EXPECT_EQ(tabs_[0].cwd, "/tmp/x");
  const daemon_state::SharedText first = *tabs_[0].cwd_text;
  cwds_[4321] = "/tmp/x/";
  call();
  EXPECT_EQ(tabs_[0].cwd_text->get(), first.get());  // same directory: unchanged
  cwds_.clear();  // the shell has gone: the last directory stays
  call();
  EXPECT_EQ(model::saved_state_from_json(*file(tabs_json()))->tabs[0].cwd, "/tmp/x");
}

lib::FolderReach leads_to(const lib::FolderIdentity& identity) {
  return lib::FolderReach{lib::FolderReach::Kind::kLeadsTo, identity};
}

using A = lib::FolderLook::Answer;

// A shell whose folder reads with the kernel's removed mark: the tab keeps
// its last good folder, in the list and the saved file, until a look into
// the shell's folder (through its cwd link) says the folder is there, as a
// folder whose own name ends so is; a removed one (missing to the look), or
// one that cannot be looked into, is never taken.
TEST_F(Persist, AFolderRemovedUnderItsShellIsNeverRecorded) {
  struct Case {
    const char* what;
    std::optional<lib::FolderLook> found;  // none: no look can be made
    std::string saved;
  } const cases[] = {
      {"removed", found_as(A::kNotDirectory), "/w/a"},
      {"no look", std::nullopt, "/w/a"},
      {"did not answer", found_as(A::kNoAnswer), "/w/a"},
      {"a folder so named", found_as(A::kReached, "/w/a (deleted)", {8, 1}), "/w/a (deleted)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tabs_.clear();
    tabs_.push_back(live_tab("id-1", "w"));
    tabs_[0].child_pid = 4321;
    ctx_.probes.ask_folders = nullptr;
    ctx_.probes.folder_news = nullptr;
    ctx_.probes.follow_folders = nullptr;
    cwds_[4321] = "/w/a";
    call();
    ASSERT_EQ(tabs_[0].cwd, "/w/a");
    cwds_[4321] = "/w/a (deleted)";
    FakeWatch watch;
    if (c.found) watch.install(ctx_);
    call();
    EXPECT_EQ(**tabs_[0].cwd_text, "/w/a");  // nothing is taken before its look answered
    if (c.found) {
      ASSERT_EQ(watch.asked.size(), 1u);
      EXPECT_EQ(watch.asked[0].program, 4321);
      EXPECT_EQ(watch.asked[0].text, "/w/a (deleted)");
      EXPECT_EQ(watch.asked[0].link, (proc_.root() / "4321" / "cwd").string());
      watch.answer(*c.found);
    }
    call(0, true);
    EXPECT_EQ(model::saved_state_from_json(*file(tabs_json()))->tabs[0].cwd, c.saved);
    EXPECT_EQ(**tabs_[0].cwd_text, c.saved);
  }
  unwatch();
}

// A folder is the tab's only where its path leads: a path the kernel names
// that leads elsewhere (the shell's folder is on a mount detached from the
// tree, or its path was mounted over) or nowhere (a removed folder) is never
// shown or saved, and makes the tab's folder unreachable for its files
// routes; a look that reached the shell after it moved on says nothing of
// the path read. A path that leads there is taken, with its folder's
// identity for the files routes.
TEST_F(Persist, AFolderIsTakenOnlyWhereItsPathLeads) {
  const lib::FolderIdentity first{makedev(8, 1), 100};
  const lib::FolderIdentity other{makedev(8, 1), 200};
  const lib::FolderReach unreachable{lib::FolderReach::Kind::kUnreachable, {}};
  struct Case {
    const char* what;
    std::string read;        // the shell's folder as /proc names it next
    const char* mount;       // a mount changed here first (none: the path is new)
    lib::FolderLook found;   // what the look into the shell's folder finds
    std::string saved;
    lib::FolderReach reach;
  } const cases[] = {
      {"the root of a detached mount", "/", nullptr, found_as(A::kElsewhere, "/", other), "/w/a", unreachable},
      {"a path inside a detached mount", "/w/b", nullptr, found_as(A::kElsewhere, "/w/b", first), "/w/a",
       unreachable},
      {"a path mounted over", "/w/a", "/w/a", found_as(A::kElsewhere, "/w/a", first), "/w/a", unreachable},
      {"a folder removed", "/w/a (deleted)", nullptr, found_as(A::kNotDirectory), "/w/a", unreachable},
      {"a look that reached the shell after it moved on", "/w/b", nullptr, found_as(A::kReached, "/w/c", other),
       "/w/a", leads_to(first)},
      {"a new folder its path leads to", "/w/b", nullptr, found_as(A::kReached, "/w/b", other), "/w/b",
       leads_to(other)},
      {"the same folder found again", "/w/a", "/", found_as(A::kReached, "/w/a", first), "/w/a", leads_to(first)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWatch watch;
    watch_one_confirmed_tab(watch, first);
    ASSERT_EQ(tabs_[0].folder_check.reach_of(4321, tabs_[0].cwd), leads_to(first));
    cwds_[4321] = c.read;
    if (c.mount) watch.news.mounts = {c.mount};
    call();
    ASSERT_EQ(watch.asked.size(), 2u);
    watch.answer(c.found);
    call(0, true);
    EXPECT_EQ(model::saved_state_from_json(*file(tabs_json()))->tabs[0].cwd, c.saved);
    EXPECT_EQ(**tabs_[0].cwd_text, c.saved);
    EXPECT_EQ(tabs_[0].folder_check.reach_of(4321, tabs_[0].cwd), c.reach);
    // A verdict holds for the shell it was made on alone.
    EXPECT_EQ(tabs_[0].folder_check.reach_of(4322, tabs_[0].cwd), lib::FolderReach{});
  }
  unwatch();
}

// A look is made only when something changed: a new path, a new shell, a
// mount changed at or above the path, a files route that found the folder
// not to be the one confirmed, or the end of a look that did not answer.
// However long a tab stays idle, its unchanged folder is not looked at
// again; a look that did not answer holds its own path and shell alone.
TEST_F(Persist, AShellsFolderIsLookedAtOnlyWhenSomethingChanged) {
  const lib::FolderIdentity here{makedev(8, 1), 100};
  struct Step {
    const char* what;
    std::function<void(FakeWatch&, std::map<pid_t, fs::path>&, Tab&)> change;
    std::optional<std::string> asked;  // the path asked about at the next pass; none: no ask
  };
  const std::vector<Step> steps = {
      {"a day passes", [&](FakeWatch&, auto&, Tab&) { now_ += 24h; }, std::nullopt},
      {"a mount elsewhere", [](FakeWatch& w, auto&, Tab&) { w.news.mounts = {"/x", "/w/ab", "/w/a/b"}; },
       std::nullopt},
      {"a mount over its folder", [](FakeWatch& w, auto&, Tab&) { w.news.mounts = {"/w/a"}; }, "/w/a"},
      {"a mount taken from above it", [](FakeWatch& w, auto&, Tab&) { w.news.mounts = {"/x", "/w"}; }, "/w/a"},
      {"another folder found by a files route",
       [](FakeWatch& w, auto&, Tab&) { w.news.mismatches = {lib::FolderIdentity{makedev(8, 1), 999}}; },
       std::nullopt},
      {"its folder found elsewhere by a files route",
       [&](FakeWatch& w, auto&, Tab&) { w.news.mismatches = {here}; }, "/w/a"},
      {"a new shell (a rebuild)", [](FakeWatch&, auto& cwds, Tab& t) {
         t.child_pid = 4322;
         cwds[4322] = "/w/a";
       }, "/w/a"},
      {"the shell moves", [](FakeWatch&, auto& cwds, Tab&) { cwds[4322] = "/w/b"; }, "/w/b"},
      {"and back", [](FakeWatch&, auto& cwds, Tab&) { cwds[4322] = "/w/a"; }, "/w/a"},
  };
  FakeWatch watch;
  watch_one_tab(watch);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    watch.answer(found_as(A::kReached, watch.asked.back().text, here));
    for (int i = 0; i < 3; ++i) call();
    const std::size_t before = watch.asked.size();
    s.change(watch, cwds_, tabs_[0]);
    for (int i = 0; i < 3; ++i) call();
    if (!s.asked) {
      EXPECT_EQ(watch.asked.size(), before);
      continue;
    }
    ASSERT_EQ(watch.asked.size(), before + 1);  // once, however many passes before its answer
    EXPECT_EQ(watch.asked.back().text, *s.asked);
    EXPECT_EQ(watch.asked.back().program, tabs_[0].child_pid);
  }

  // A look that did not answer: its path and shell are not asked about
  // again (its look would wait as long), any other path of the shell is, at
  // once, and once it ended its path is asked about again.
  const std::size_t asks = watch.asked.size();
  watch.answer(found_as(A::kNoAnswer), true);
  for (int i = 0; i < 3; ++i) call();
  now_ += 1h;
  call();
  EXPECT_EQ(watch.asked.size(), asks);
  cwds_[4322] = "/w/c";
  call();
  ASSERT_EQ(watch.asked.size(), asks + 1);
  EXPECT_EQ(watch.asked.back().text, "/w/c");
  watch.answer(found_as(A::kReached, "/w/c", {makedev(8, 1), 300}));
  call();
  EXPECT_EQ(tabs_[0].cwd, "/w/c");
  cwds_[4322] = "/w/a";
  call();
  EXPECT_EQ(watch.asked.size(), asks + 1) << "the stuck look's path waits for its end";
  watch.news.released = {FolderNews::Released{4322, "/w/a"}};
  call();
  ASSERT_EQ(watch.asked.size(), asks + 2);
  EXPECT_EQ(watch.asked.back().text, "/w/a");
  // A verdict that answers an earlier ask says nothing.
  watch.news.verdicts.push_back(FolderVerdict{"id-1", 4322, "/w/a", 1, found_as(A::kElsewhere, "/w/a", here)});
  call();
  EXPECT_EQ(tabs_[0].folder_check.reach_of(4322, tabs_[0].cwd), leads_to({makedev(8, 1), 300}));
  unwatch();
}

// A bound frees the others from waiting; it never voids an answer. A look
// that answers after its bound answers for the path and shell it was
// started for, and the path is not asked about again for having been slow;
// unless something changed under it since it was asked (then its path is
// asked about anew), or the shell has left it (then it says nothing).
TEST_F(Persist, ALookThatAnswersAfterItsBoundIsTheVerdict) {
  const lib::FolderIdentity here{makedev(8, 1), 100};
  const lib::FolderIdentity slow{makedev(0, 77), 5};
  struct Case {
    const char* what;
    std::function<void(FakeWatch&, std::map<pid_t, fs::path>&)> meanwhile;  // while the look is stuck
    const char* cwd;                       // the tab's folder after the late answer
    std::optional<std::string> asked;      // asked about next; none: nothing
  } const cases[] = {
      {"nothing changed", [](FakeWatch&, auto&) {}, "/w/slow", std::nullopt},
      {"a mount changed over it", [](FakeWatch& w, auto&) { w.news.mounts = {"/w"}; }, "/w/a", "/w/slow"},
      {"the shell left it", [](FakeWatch&, auto& cwds) { cwds[4321] = "/w/a"; }, "/w/a", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWatch watch;
    watch_one_confirmed_tab(watch, here);
    cwds_[4321] = "/w/slow";
    call();
    ASSERT_EQ(watch.asked.size(), 2u);
    const FolderAsk slow_ask = watch.asked.back();
    watch.answer(found_as(A::kNoAnswer), true);
    for (int i = 0; i < 3; ++i) call();
    c.meanwhile(watch, cwds_);
    for (int i = 0; i < 3; ++i) call();
    // A mount change asks anew; the watch answers at once while the first
    // look is stuck.
    if (watch.asked.size() == 3) watch.answer(found_as(A::kNoAnswer), true);
    call();
    const std::size_t before = watch.asked.size();
    watch.answer_late(slow_ask, found_as(A::kReached, "/w/slow", slow));
    for (int i = 0; i < 3; ++i) call();
    now_ += 24h;
    call();
    EXPECT_EQ(tabs_[0].cwd, c.cwd);
    if (!c.asked) {
      EXPECT_EQ(watch.asked.size(), before);
    } else {
      ASSERT_EQ(watch.asked.size(), before + 1);
      EXPECT_EQ(watch.asked.back().text, *c.asked);
    }
  }
  unwatch();
}

// The watch is told which folders the tabs' checks follow (a mount change
// above one of them is worth a pass of its own), each time they change.
TEST_F(Persist, TheWatchIsToldTheFoldersFollowed) {
  const lib::FolderIdentity here{makedev(8, 1), 100};
  FakeWatch watch;
  watch_one_tab(watch);
  ASSERT_EQ(watch.followed.size(), 1u);
  EXPECT_EQ(watch.followed.back(), std::vector<std::string>{"/w/a"});
  watch.answer(found_as(A::kReached, "/w/a", here));
  for (int i = 0; i < 3; ++i) call();
  EXPECT_EQ(watch.followed.size(), 1u) << "told again only when they change";
  cwds_[4321] = "/w/b";
  call();
  EXPECT_EQ(watch.followed.back(), (std::vector<std::string>{"/w/a", "/w/b"}));
  watch.answer(found_as(A::kReached, "/w/b", here));
  call();
  EXPECT_EQ(watch.followed.back(), std::vector<std::string>{"/w/b"});
  unwatch();
}

// A look that gave no answer but holds nothing (its process could not be
// started, or ended before it answered) is no stuck look: nobody will tell
// its end, so its path is asked about again, a pass later, whether it was a
// new path or an unchanged one a mount change had put in doubt.
TEST_F(Persist, ALookThatHeldNothingIsAskedForAgainAPassLater) {
  const lib::FolderIdentity here{makedev(8, 1), 100};
  struct Case {
    const char* what;
    std::function<void(FakeWatch&, std::map<pid_t, fs::path>&)> change;
    std::string asked;
  } const cases[] = {
      {"a new path", [](FakeWatch&, auto& cwds) { cwds[4321] = "/w/b"; }, "/w/b"},
      {"a mount changed over it", [](FakeWatch& w, auto&) { w.news.mounts = {"/w"}; }, "/w/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWatch watch;
    watch_one_confirmed_tab(watch, here);
    c.change(watch, cwds_);
    call();
    ASSERT_EQ(watch.asked.size(), 2u);
    for (int attempt = 0; attempt < 2; ++attempt) {
      const std::size_t before = watch.asked.size();
      watch.answer(found_as(A::kNoAnswer));
      call();
      EXPECT_EQ(watch.asked.size(), before) << "not in the pass that learnt it";
      call();
      ASSERT_EQ(watch.asked.size(), before + 1);
      EXPECT_EQ(watch.asked.back().text, c.asked);
    }
    watch.answer(found_as(A::kReached, c.asked, here));
    call();
    EXPECT_EQ(tabs_[0].cwd, c.asked);
    call();
    EXPECT_EQ(watch.asked.size(), 4u) << "an answer ends the asking";
  }
  unwatch();
}

// A verdict that the path leads elsewhere which the watch tells back (it
// may have seen a cover that came and went between two readings) is
// looked at once more while it still stands, and that look is asked as the
// once-more look; the reason of each ask is the watch's to judge by.
TEST_F(Persist, AVerdictToldBackIsLookedAtOnceMoreWhileItStands) {
  const lib::FolderIdentity here{makedev(8, 1), 100};
  struct Case {
    const char* what;
    std::function<void(FakeWatch&, const FolderAsk& negative)> then;
    std::optional<AskWhy> asked;  // the next ask's reason; none: no ask
  } const cases[] = {
      {"told back", [](FakeWatch& w, const FolderAsk& a) { w.recheck(a); }, AskWhy::kRecheck},
      {"an earlier ask's verdict told back",
       [](FakeWatch& w, const FolderAsk& a) {
         FolderAsk earlier = a;
         --earlier.seq;
         w.recheck(earlier);
       },
       std::nullopt},
      {"another shell's", [](FakeWatch& w, const FolderAsk& a) {
         FolderAsk other = a;
         ++other.program;
         w.recheck(other);
       }, std::nullopt},
      {"told back with a mount change above it",
       [](FakeWatch& w, const FolderAsk& a) {
         w.recheck(a);
         w.news.mounts = {"/w"};
       },
       AskWhy::kMountChange},
      {"nothing told", [](FakeWatch&, const FolderAsk&) {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWatch watch;
    const FolderAsk negative = watch_one_unreachable_tab(watch, here);
    ASSERT_EQ(watch.asked.size(), 2u);
    c.then(watch, negative);
    for (int i = 0; i < 3; ++i) call();
    if (!c.asked) {
      EXPECT_EQ(watch.asked.size(), 2u);
      continue;
    }
    ASSERT_EQ(watch.asked.size(), 3u);
    EXPECT_EQ(watch.asked.back().why, *c.asked);
    EXPECT_EQ(watch.asked.back().text, "/w/a");
    // The folder is back: served again; a later tell-back of the old
    // verdict asks nothing.
    watch.answer(found_as(A::kReached, "/w/a", here));
    call();
    EXPECT_EQ(tabs_[0].folder_check.reach_of(4321, tabs_[0].cwd), leads_to(here));
    watch.recheck(negative);
    call();
    EXPECT_EQ(watch.asked.size(), 3u);
  }
  unwatch();
}

// No verdict that a tab's folder is unreachable stands for good against a
// request: a files request to such a tab asks for a look, one at a time and
// at most one a second; one held back by that second is asked for at the
// first pass after it. A reachable tab's requests ask nothing.
TEST_F(Persist, AFilesRequestToAnUnreachableTabAsksForALookAtMostOneASecond) {
  const lib::FolderIdentity here{makedev(8, 1), 100};
  FakeWatch watch;
  (void)watch_one_unreachable_tab(watch, here);
  ASSERT_EQ(watch.asked.size(), 2u);
  const auto request = [&] { watch.news.refused.push_back("id-1"); };

  // Within a second of the last look: held back until the second is over.
  now_ += 400ms;
  request();
  call();
  EXPECT_EQ(watch.asked.size(), 2u);
  now_ += 400ms;
  call();
  EXPECT_EQ(watch.asked.size(), 2u);
  now_ += 200ms;
  call();
  ASSERT_EQ(watch.asked.size(), 3u);
  EXPECT_EQ(watch.asked.back().why, AskWhy::kOther);
  // While that look is under way, requests ask nothing more.
  now_ += 5s;
  request();
  call();
  EXPECT_EQ(watch.asked.size(), 3u);
  watch.answer(found_as(A::kElsewhere, "/w/a", here));
  call();
  // A second later, a request asks at once; once the folder is back, none.
  now_ += 1s;
  request();
  call();
  ASSERT_EQ(watch.asked.size(), 4u);
  watch.answer(found_as(A::kReached, "/w/a", here));
  call();
  EXPECT_EQ(tabs_[0].folder_check.reach_of(4321, tabs_[0].cwd), leads_to(here));
  now_ += 1h;
  request();
  call();
  EXPECT_EQ(watch.asked.size(), 4u);
  unwatch();
}

// A tab whose program is not in the folder it asked for keeps that folder,
// in the list and at the final save, while the stage has not spoken and
// while a program that did not get its folder stays in the daemon's; once
// it has entered its folder, or its shell moved elsewhere of its own
// accord, the folder follows the shell again.
TEST_F(Persist, AFolderNotEnteredIsKeptUntilTheShellMovesOfItsOwnAccord) {
  const std::string asked = "/mnt/slow/work";
  const fs::path daemons = "/srv/daemon";
  struct Case {
    const char* what;
    StartFolder::Word word;
    fs::path shell;  // where the shell is as /proc shows it
    std::string saved;
  } const cases[] = {
      {"the stage has not spoken", StartFolder::Word::kAwaited, daemons, asked},
      {"not entered, still in the daemon's folder", StartFolder::Word::kNotEntered, daemons, asked},
      {"not entered, the same folder spelled with a slash", StartFolder::Word::kNotEntered, "/srv/daemon/", asked},
      {"not entered, moved elsewhere", StartFolder::Word::kNotEntered, "/home/u/src", "/home/u/src"},
      {"entered", StartFolder::Word::kEntered, "/mnt/slow/work", "/mnt/slow/work"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool final : {false, true}) {
      tabs_.clear();
      tabs_.push_back(live_tab("id-1", "w"));
      tabs_[0].child_pid = 4321;
      tabs_[0].cwd = asked;
      tabs_[0].cwd_text = daemon_state::make_shared_text(asked);
      tabs_[0].start_folder = std::make_shared<StartFolder>();
      tabs_[0].start_folder->instead = daemons;
      tabs_[0].start_folder->word.store(c.word);
      cwds_[4321] = c.shell;
      call(0, final);
      call(0, final);
      EXPECT_EQ(model::saved_state_from_json(*file(tabs_json()))->tabs[0].cwd, c.saved);
      EXPECT_EQ(**tabs_[0].cwd_text, c.saved);
      // Once it no longer keeps it, the shell is followed into the
      // daemon's folder too.
      const bool kept = c.word != StartFolder::Word::kEntered && c.saved == asked;
      EXPECT_EQ(static_cast<bool>(tabs_[0].start_folder), kept);
      if (!kept) {
        cwds_[4321] = daemons;
        call(0, final);
        EXPECT_EQ(model::saved_state_from_json(*file(tabs_json()))->tabs[0].cwd, daemons.string());
      }
    }
  }
}

TEST(AgentCounters, MembersAreTakenOnlyAsNonNegativeIntegers) {
  struct Case {
    const char* text;
    std::optional<model::TokenUsage> want;
  };
  const Case cases[] = {
      {R"({"input":1200,"output":340,"cache":7})", model::TokenUsage{1200, 340}},
      {"[1,2]", model::TokenUsage{0, 0}},
      {R"({"input":-5,"output":12.5})", model::TokenUsage{0, 0}},
      {R"({"input":1e3,"output":"9"})", model::TokenUsage{0, 0}},
      {R"({"input":18446744073709551615})", model::TokenUsage{18446744073709551615u, 0}},
      {"{\"input\":1}\n ", model::TokenUsage{1, 0}},
      {"{\"input\":1} x", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(agent_counters_from_text(c.text), c.want) << c.text;
  EXPECT_EQ(agent_counter_path("/p/s.jsonl"), fs::path("/p/s.tokens.json"));
}

TEST_F(Persist, TokenCountersComeFromTheAgentsCounterFile) {
  tabs_.push_back(live_tab("id-1", "agent"));
  Tab& t = tabs_[0];
  t.agent_pid = 99;
  t.agent_kind = daemon_state::make_shared_text("claude");
  fs::create_directories(root_.path() / "proj");
  transcript_ = root_.path() / "proj" / "s.jsonl";
  std::ofstream(root_.path() / "proj" / "s.tokens.json") << R"({"input":1200,"output":340,"cache":7})";
  const fs::path tokens = lib::tokens_state_path(ctx_.state_root, "agent");
  call();
  EXPECT_EQ(file(tokens), R"({"input":1200,"output":340})");

  // Not due and no output since: the counter file is not read again.
  std::ofstream(root_.path() / "proj" / "s.tokens.json", std::ios::trunc) << "[1,2]";
  now_ += 2s;
  call();
  EXPECT_EQ(file(tokens), R"({"input":1200,"output":340})");
  // Output moved: read again; a value that is not an object gives zeros.
  output(t, "x");
  now_ += 2s;
  call();
  EXPECT_EQ(file(tokens), R"({"input":0,"output":0})");
}

TEST_F(Persist, FinalSaveWritesEverythingOnThisThread) {
  tabs_.push_back(live_tab("id-1", "shown"));
  tabs_.push_back(live_tab("id-2", "empty"));
  tabs_.push_back(live_tab("id-3", "deferred"));
  output(tabs_[0], "final text");
  tabs_[2].carried_text = std::string("carried text");
  output(tabs_[2], "printed since");
  tabs_[0].agent_pid = 7;
  fs::create_directories(root_.path() / "proj");
  transcript_ = root_.path() / "proj" / "s.jsonl";
  std::ofstream(root_.path() / "proj" / "s.tokens.json") << R"({"input":5,"output":6})";
  tabs_[0].energy_wh = 0.05;  // below the regular threshold

  // No flush afterwards: everything must be on disk when the call returns.
  persist_tabs(ctx_, tabs_, 0, true);
  EXPECT_TRUE(ctx_.output_gate->closed());
  EXPECT_TRUE(exists(tabs_json()));
  EXPECT_EQ(file(lib::output_state_path(ctx_.state_root, "shown")), "\"final text\"");
  EXPECT_FALSE(exists(lib::output_state_path(ctx_.state_root, "empty")));
  // The carried text comes first, then what the tab printed since.
  EXPECT_EQ(storage::load_output_state(ctx_.state_root, "deferred"), "carried text\nprinted since");
  EXPECT_EQ(file(lib::power_state_path(ctx_.state_root, "shown")), "0.05");
  EXPECT_TRUE(exists(lib::uptime_state_path(ctx_.state_root, "empty")));
  EXPECT_EQ(file(lib::tokens_state_path(ctx_.state_root, "shown")), R"({"input":5,"output":6})");
}

// The final save keeps a carried text within the rows a terminal keeps:
// its oldest lines go first, never what the tab printed since.
TEST_F(Persist, FinalSaveBoundsTheCarriedText) {
  tabs_.push_back(live_tab("id-1", "behind"));
  std::string carried;
  const std::size_t limit = tabs_[0].terminal->with([](term::Terminal& t) { return carried_text_bound(t).rows; });
  for (std::size_t i = 1; i <= limit + 50; ++i) carried += "OLD-" + std::to_string(i) + "\n";
  tabs_[0].carried_text = carried;
  output(tabs_[0], "NEW-1");
  call(0, true);
  const std::optional<std::string> text = storage::load_output_state(ctx_.state_root, "behind");
  ASSERT_TRUE(text);
  EXPECT_EQ(static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n')) + 1, limit);
  EXPECT_TRUE(text->starts_with("OLD-52\n")) << text->substr(0, 20);
  EXPECT_TRUE(text->ends_with("OLD-" + std::to_string(limit + 50) + "\nNEW-1"));
}

// Tabs of one name write one file: they form one group, in tab order, so
// one writer writes them one after the other and the last one stands.
TEST(OutputFileGroups, TabsOfOneNameShareAGroupInTabOrder) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::vector<std::size_t>> groups;
  };
  const Case cases[] = {
      {{}, {}},
      {{"a"}, {{0}}},
      {{"a", "b", "c"}, {{0}, {1}, {2}}},
      {{"a", "b", "a", "c", "b", "a"}, {{0, 2, 5}, {1, 4}, {3}}},
      // Names whose file keys differ only by their checksum stay apart.
      {{"x y", "x_y", "X y", "x y"}, {{0, 3}, {1}, {2}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(output_file_groups("/state", c.names), c.groups) << ::testing::PrintToString(c.names);
  }
}

// The final save writes the tabs' texts side by side: with two workers, two
// exports are under way at once. Tabs of one name keep the order of a walk
// in tab order (the last one's text stands, the first one's is its backup),
// and a text that cannot be made is logged while the others are written.
TEST_F(Persist, FinalSaveWritesTextsSideBySide) {
  lib::install_daemon_logger();
  for (const char* name : {"same", "b", "same", "c", "broken", "d"}) {
    tabs_.push_back(live_tab(std::string("id-") + name, name));
  }
  for (std::size_t i = 0; i < tabs_.size(); ++i) output(tabs_[i], "text " + std::to_string(i));
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0;
  int most_at_once = 0;
  ctx_.final_save_workers = 2;
  // Generous: only a save that never runs two exports at once waits it out.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  ctx_.probes.export_all = [&](const std::shared_ptr<term::SharedTerminal>& t, const CarriedText& carried) {
    std::unique_lock<std::mutex> g(mu);
    most_at_once = std::max(most_at_once, ++in_flight);
    cv.notify_all();
    cv.wait_until(g, deadline, [&] { return most_at_once >= 2; });
    --in_flight;
    g.unlock();
    if (t == tabs_[4].terminal) throw std::runtime_error("out of memory");
    return live_persist_probes().export_all(t, carried);
  };
  persist_tabs(ctx_, tabs_, 0, true);
  EXPECT_EQ(most_at_once, 2);
  EXPECT_EQ(storage::load_output_state(ctx_.state_root, "same"), "text 2");
  EXPECT_EQ(file(lib::with_suffix(lib::output_state_path(ctx_.state_root, "same"), ".bak")), "\"text 0\"");
  for (const char* name : {"b", "c", "d"}) EXPECT_TRUE(exists(lib::output_state_path(ctx_.state_root, name))) << name;
  EXPECT_FALSE(exists(lib::output_state_path(ctx_.state_root, "broken")));
  const auto logged = lib::log_ring_tail(500);
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const lib::LogEntry& e) {
    return e.msg == "final save: the text of tab broken was not saved: out of memory";
  }));
}

TEST_F(Persist, ReadOnlyWritesNothingButPublishesPids) {
  ctx_.read_only = true;
  tabs_.push_back(live_tab("id-1", "ro"));
  tabs_.push_back(live_tab("id-2", "ro2"));
  tabs_[0].child_pid = 11;
  tabs_[1].child_pid = 12;
  output(tabs_[0], "text");
  call();
  call(0, true);
  EXPECT_FALSE(exists(ctx_.home_local_root));
  EXPECT_FALSE(exists(ctx_.state_root));
  EXPECT_EQ(ctx_.last_tabs_json_crc, 0u);
  EXPECT_EQ(ctx_.power.tab_pids->snapshot(), (std::vector<std::uint32_t>{11, 12}));
}

}  // namespace
}  // namespace quorvane::headless

namespace quorvane::headless {
namespace {

// A rename while per-tab writes under the old name are still queued (the
// uptime here) or an output batch taken before it is still being worked
// on: every write of the old name lands before the move or never, so no
// file of the old name is left.
TEST_F(Persist, RenameLeavesNoFileOfTheOldName) {
  tabs_.push_back(live_tab("a", "old"));
  output(tabs_[0], "screen text");
  call();  // the uptime file under the old name
  ASSERT_TRUE(exists(lib::uptime_state_path(ctx_.state_root, "old")));
  // A write of the old name still queued when the rename comes.
  ASSERT_TRUE(writer_->send([root = ctx_.state_root] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    storage::save_uptime_state(root, "old", 42.0);
  }));
  // The output saver's batch was taken before the rename.
  OutputSaverBatch stale{OutputSaverItem{"old", tabs_[0].terminal, 1, ctx_.output_gate->names_generation()}};
  move_renamed_tab_files(ctx_, {{"a", {"old", "new"}}}, tabs_, 0);
  SaverRecord record;
  save_batch(stale, record, live_saver_io(ctx_.state_root), *ctx_.output_gate);
  lib::flush_state_writer(*writer_);

  for (auto kind : {lib::PerTabKind::Output, lib::PerTabKind::Uptime}) {
    EXPECT_FALSE(exists(lib::per_tab_state_path(ctx_.state_root, kind, "old")));
  }
  EXPECT_EQ(file(lib::uptime_state_path(ctx_.state_root, "new")), "42.0");
  // A batch taken after the rename writes under the new name.
  const OutputSaverBatch fresh{OutputSaverItem{"new", tabs_[0].terminal, 1, ctx_.output_gate->names_generation()}};
  save_batch(fresh, record, live_saver_io(ctx_.state_root), *ctx_.output_gate);
  EXPECT_TRUE(exists(lib::output_state_path(ctx_.state_root, "new")));
}

// The list on disk names a renamed tab's new name as soon as its files are
// there, not at a later save: a stop in between finds them together.
TEST_F(Persist, ARenamesMoveWritesTheListWithTheNewName) {
  tabs_.push_back(live_tab("5b0f3c1e-2a47-4d8e-9c61-7e3a5f2b9d42", "old"));
  call();
  storage::save_uptime_state(ctx_.state_root, "old", 42.0);
  tabs_[0].name = daemon_state::make_shared_text("new");
  move_renamed_tab_files(ctx_, {{"5b0f3c1e-2a47-4d8e-9c61-7e3a5f2b9d42", {"old", "new"}}}, tabs_, 0);
  auto saved = storage::load_saved_state(lib::tabs_json_path(ctx_.home_local_root));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->tabs.size(), 1u);
  EXPECT_EQ(saved->tabs[0].name, "new");
  EXPECT_EQ(file(lib::uptime_state_path(ctx_.state_root, "new")), "42.0");
  EXPECT_FALSE(exists(lib::uptime_state_path(ctx_.state_root, "old")));
}

// Renames of one pass that pass names between tabs (a chain, a swap, a
// ring of three, a name taken back by another tab) move each tab's files to
// its new name with the list, whatever order the tabs come in: no move is
// taken for another tab's because one tab left the name another took.
TEST_F(Persist, APassThatPassesNamesBetweenTabsMovesEachTabsOwnFilesWithTheList) {
  struct Case {
    const char* what;
    std::vector<std::string> before;  // tab i's name before the pass
    std::vector<std::string> after;   // and after it
  };
  const std::vector<Case> cases = {
      {"chain", {"one", "bravo", "charlie"}, {"bravo", "xray", "charlie"}},
      {"swap", {"bravo", "charlie", "xray"}, {"charlie", "bravo", "xray"}},
      {"ring", {"xray", "bravo", "charlie"}, {"bravo", "charlie", "xray"}},
      {"ring the other way", {"xray", "bravo", "charlie"}, {"charlie", "xray", "bravo"}},
      {"taken back", {"one", "bravo", "charlie"}, {"bravo", "one", "charlie"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_.path());
    tabs_.clear();
    ctx_.unlisted_moves.clear();
    ctx_.known_tabs.reset();  // the case's tabs are restored ones
    for (std::size_t i = 0; i < c.before.size(); ++i) {
      const std::string id = "id-" + std::to_string(i);
      tabs_.push_back(live_tab(id, c.before[i]));
    }
    call();  // the list before the pass
    for (std::size_t i = 0; i < c.before.size(); ++i) {
      storage::save_uptime_state(ctx_.state_root, c.before[i], static_cast<double>(i) + 0.5);
      storage::save_output_state(ctx_.state_root, c.before[i], "id-" + std::to_string(i) + "'s text");
    }
    // As the pass hands them on: per tab, in the order of its first rename.
    std::vector<TabFileMove> moves;
    for (std::size_t i = 0; i < tabs_.size(); ++i) {
      tabs_[i].name = daemon_state::make_shared_text(c.after[i]);
      if (c.before[i] != c.after[i]) moves.push_back({"id-" + std::to_string(i), {c.before[i], c.after[i]}});
    }
    move_renamed_tab_files(ctx_, moves, tabs_, 0);
    EXPECT_TRUE(ctx_.unlisted_moves.empty());
    const auto saved = storage::load_saved_state(tabs_json());
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->tabs.size(), tabs_.size());
    for (std::size_t i = 0; i < tabs_.size(); ++i) {
      const std::string& name = saved->tabs[i].name;
      EXPECT_EQ(name, c.after[i]);
      EXPECT_EQ(storage::load_number_state(lib::uptime_state_path(ctx_.state_root, name)),
                static_cast<double>(i) + 0.5)
          << name;
      EXPECT_EQ(storage::load_output_state(ctx_.state_root, name), saved->tabs[i].id + "'s text") << name;
    }
  }
}

// While the list naming renamed tabs' new names cannot be written, their
// files stay where the list on disk says they are, and every write of them
// goes there too: two tabs that swapped names write nothing over each
// other's files. Once the list can be written the files move with it.
TEST_F(Persist, FilesWaitingForTheirListAreWrittenWhereTheListOnDiskPutsThem) {
  tabs_.push_back(live_tab("id-a", "x"));
  tabs_.push_back(live_tab("id-b", "y"));
  call();
  const fs::path list_dir = tabs_json().parent_path();
  const std::optional<std::string> before = file(tabs_json());
  // The list's folder is a file for a while: no list can be written.
  fs::remove_all(list_dir);
  std::ofstream(list_dir.string()) << "in the way";
  tabs_[0].name = daemon_state::make_shared_text("y");
  tabs_[1].name = daemon_state::make_shared_text("x");
  move_renamed_tab_files(ctx_, {{"id-a", {"x", "y"}}, {"id-b", {"y", "x"}}}, tabs_, 0);
  ASSERT_EQ(ctx_.unlisted_moves.size(), 2u);
  tabs_[0].energy_wh = 5.0;
  tabs_[1].energy_wh = 7.0;
  call();
  EXPECT_EQ(storage::load_number_state(lib::power_state_path(ctx_.state_root, "x")), 5.0);
  EXPECT_EQ(storage::load_number_state(lib::power_state_path(ctx_.state_root, "y")), 7.0);
  // The output saver's names too.
  EXPECT_EQ(files_name_of(ctx_, "id-a", "y"), "x");
  EXPECT_EQ(files_name_of(ctx_, "id-b", "x"), "y");

  fs::remove(list_dir);
  fs::create_directories(list_dir);
  ASSERT_TRUE(before);
  std::ofstream(tabs_json().string()) << *before;
  call();
  EXPECT_TRUE(ctx_.unlisted_moves.empty());
  const auto saved = storage::load_saved_state(tabs_json());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->tabs[0].name, "y");
  EXPECT_EQ(storage::load_number_state(lib::power_state_path(ctx_.state_root, "y")), 5.0);
  EXPECT_EQ(storage::load_number_state(lib::power_state_path(ctx_.state_root, "x")), 7.0);
  EXPECT_EQ(files_name_of(ctx_, "id-a", "y"), "y");
}

// Renames onto a name another live tab's files are under, one pass each: the
// move waits and the tab's files and its saves stay where its files are,
// until the other tab leaves the name (a later rename closing a swap or a
// ring, a close) or it is renamed back. After every pass the list names
// each tab's name and, for a tab whose move waits, where its files are:
// each listed tab finds its own text and energy there, and no two listed
// tabs share files.
TEST_F(Persist, AMoveOntoANameAnotherTabHoldsWaitsUntilTheNameIsFree) {
  struct Step {
    Step(std::map<std::size_t, std::string> r, std::optional<std::size_t> c = std::nullopt)
        : renamed(std::move(r)), closed(c) {}
    std::map<std::size_t, std::string> renamed;  // tab index -> new name
    std::optional<std::size_t> closed;            // or a tab closed
  };
  struct Case {
    const char* what;
    std::vector<std::string> before;
    std::vector<Step> steps;
    std::vector<std::string> after;  // the live tabs' names in the end
  };
  const std::vector<Case> cases = {
      {"a swap over two passes", {"a", "b"}, {{{{0, "b"}}}, {{{1, "a"}}}}, {"b", "a"}},
      {"a ring over three passes", {"a", "b", "c"}, {{{{0, "b"}}}, {{{1, "c"}}}, {{{2, "a"}}}}, {"b", "c", "a"}},
      {"the other tab closes", {"a", "b"}, {{{{0, "b"}}}, {{}, 1}}, {"b"}},
      {"renamed back", {"a", "b"}, {{{{0, "b"}}}, {{{0, "a"}}}}, {"a", "b"}},
      {"two onto one free name", {"a", "b"}, {{{{0, "c"}, {1, "c"}}}, {{{0, "d"}}}}, {"d", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_.path());
    tabs_.clear();
    ctx_.unlisted_moves.clear();
    ctx_.known_tabs.reset();  // the case's tabs are restored ones
    ctx_.last_tabs_json_crc = 0;
    std::map<std::string, double> energy;  // tab id -> its energy
    for (std::size_t i = 0; i < c.before.size(); ++i) {
      const std::string id = "id-" + std::to_string(i);
      tabs_.push_back(live_tab(id, c.before[i]));
      tabs_.back().energy_wh = energy[id] = 10.0 + static_cast<double>(i);
      storage::save_output_state(ctx_.state_root, c.before[i], id + "'s text");
    }
    call();
    const auto expect_own = [&](const std::string& when) {
      const auto saved = storage::load_saved_state(tabs_json());
      ASSERT_TRUE(saved) << when;
      ASSERT_EQ(saved->tabs.size(), tabs_.size()) << when;
      std::set<std::string> keys;
      for (std::size_t i = 0; i < saved->tabs.size(); ++i) {
        const model::TabState& tab = saved->tabs[i];
        const std::string& files = model::files_name_of(tab);
        EXPECT_EQ(tab.name, *tabs_[i].name) << when;
        EXPECT_TRUE(keys.insert(lib::sanitize_file_key(files)).second) << when << " " << files;
        EXPECT_EQ(storage::load_output_state(ctx_.state_root, files), tab.id + "'s text") << when << " " << files;
        EXPECT_EQ(storage::load_number_state(lib::power_state_path(ctx_.state_root, files)), energy[tab.id])
            << when << " " << files;
      }
    };
    for (std::size_t s = 0; s < c.steps.size(); ++s) {
      const Step& step = c.steps[s];
      std::vector<TabFileMove> moves;
      for (const auto& [i, name] : step.renamed) {
        moves.push_back({*tabs_[i].id, {*tabs_[i].name, name}});
        tabs_[i].name = daemon_state::make_shared_text(name);
      }
      if (step.closed) tabs_.erase(tabs_.begin() + static_cast<std::ptrdiff_t>(*step.closed));
      if (!moves.empty()) move_renamed_tab_files(ctx_, moves, tabs_, 0);
      // Each save in between writes every tab's energy anew.
      for (Tab& tab : tabs_) tab.energy_wh = energy[*tab.id] += 1.0;
      call();
      expect_own("after step " + std::to_string(s));
    }
    const auto saved = storage::load_saved_state(tabs_json());
    ASSERT_TRUE(saved);
    std::vector<std::string> names;
    for (const auto& tab : saved->tabs) names.push_back(tab.name);
    EXPECT_EQ(names, c.after);
    EXPECT_TRUE(ctx_.unlisted_moves.empty());
  }
}

// A move that cannot be made (a folder where its files go aside) holds only
// its own tab, said once: the others' moves, a new tab and every later save
// of the list go on, the held tab listed under its name and where its
// files are. It moves once it can.
TEST_F(Persist, AMoveThatCannotBeMadeHoldsOnlyItsOwnTab) {
  lib::install_daemon_logger();
  tabs_.push_back(live_tab("id-0", "x"));
  tabs_.push_back(live_tab("id-1", "y"));
  call();
  storage::save_output_state(ctx_.state_root, "x", "id-0's text");
  storage::save_output_state(ctx_.state_root, "y", "id-1's text");
  const fs::path blocker = lib::with_suffix(lib::output_state_path(ctx_.state_root, "x"), lib::kMovingSuffix);
  fs::create_directories(blocker);
  tabs_[0].name = daemon_state::make_shared_text("z");
  tabs_[1].name = daemon_state::make_shared_text("w");
  move_renamed_tab_files(ctx_, {{"id-0", {"x", "z"}}, {"id-1", {"y", "w"}}}, tabs_, 0);
  tabs_.push_back(live_tab("id-2", "new"));
  call();
  now_ += 31s;
  call();
  const auto names = [&] {
    std::vector<std::string> out;
    const auto saved = storage::load_saved_state(tabs_json());
    if (saved) {
      for (const auto& tab : saved->tabs) out.push_back(tab.name + " in " + model::files_name_of(tab));
    }
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"z in x", "w in w", "new in new"}));
  EXPECT_EQ(storage::load_output_state(ctx_.state_root, "x"), "id-0's text");
  EXPECT_EQ(storage::load_output_state(ctx_.state_root, "w"), "id-1's text");
  EXPECT_TRUE(fs::is_directory(blocker));
  std::size_t said = 0;
  for (const lib::LogEntry& e : lib::log_ring_tail(500)) {
    if (e.msg.find("id-0 stay under the name x") != std::string::npos) ++said;
  }
  EXPECT_EQ(said, 1u);

  fs::remove(blocker);
  call();
  EXPECT_EQ(names(), (std::vector<std::string>{"z in z", "w in w", "new in new"}));
  EXPECT_EQ(storage::load_output_state(ctx_.state_root, "z"), "id-0's text");
}

// Moves still to be made (their list could not be written) and the moves
// of a later pass: one per tab, from where its files are to its last name,
// told apart by the tab and never by a name two tabs passed between them.
TEST(MovesAfter, FollowEachTabFromWhereItsFilesAreToItsLastName) {
  struct Case {
    const char* what;
    std::vector<TabFileMove> earlier, moves, expected;
  };
  const std::vector<Case> cases = {
      {"a later rename of the same tab", {{"a", {"x", "y"}}}, {{"a", {"y", "z"}}}, {{"a", {"x", "z"}}}},
      {"back where its files are", {{"a", {"x", "y"}}}, {{"a", {"y", "x"}}}, {}},
      {"another tab takes the name one left",
       {{"a", {"x", "y"}}},
       {{"b", {"w", "x"}}},
       {{"a", {"x", "y"}}, {"b", {"w", "x"}}}},
      {"another tab leaves the name one took",
       {{"a", {"x", "y"}}},
       {{"b", {"y", "w"}}},
       {{"a", {"x", "y"}}, {"b", {"y", "w"}}}},
      {"a swap in one pass", {}, {{"a", {"x", "y"}}, {"b", {"y", "x"}}}, {{"a", {"x", "y"}}, {"b", {"y", "x"}}}},
      {"a ring in one pass",
       {},
       {{"a", {"x", "y"}}, {"c", {"z", "x"}}, {"b", {"y", "z"}}},
       {{"a", {"x", "y"}}, {"c", {"z", "x"}}, {"b", {"y", "z"}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(moves_after(c.earlier, c.moves), c.expected) << c.what;
  }
}

// Tabs just restored have nothing new for their per-tab files: the first
// save writes none of them (a rewrite would leave the old file as its .bak),
// whether the tab had an uptime file or none.
TEST_F(Persist, RestoredTabsWriteNoPerTabFileTheyHaveNothingNewFor) {
  const fs::path kept = lib::uptime_state_path(ctx_.state_root, "had-uptime");
  storage::save_uptime_state(ctx_.state_root, "had-uptime", 7.5);
  model::SavedState saved;
  // The front tab counts its time in front from the restore on.
  for (const char* name : {"had-uptime", "had-nothing", "front"}) {
    model::TabState t = new_tab_state();
    t.name = name;
    t.uptime_secs = storage::load_number_state(lib::uptime_state_path(ctx_.state_root, name));
    saved.tabs.push_back(std::move(t));
  }
  saved.active = 2;
  TabStartSettings start;
  start.spawn_tab = [](TabSpawnInputs in) -> std::optional<Tab> {
    Tab t = live_tab(in.state.id, in.state.name);
    apply_tab_state(t, std::move(in.state));
    return t;
  };
  auto restored = respawn_tabs(std::move(saved), start);
  ASSERT_TRUE(restored);
  tabs_ = std::move(restored->tabs);
  call();
  EXPECT_EQ(file(kept), "7.5");
  EXPECT_FALSE(exists(lib::with_suffix(kept, lib::kBakSuffix)));
  EXPECT_FALSE(exists(lib::uptime_state_path(ctx_.state_root, "had-nothing")));
  EXPECT_FALSE(exists(lib::power_state_path(ctx_.state_root, "had-nothing")));
}

// An uptime and an energy that only the list carried (an older list, or
// per-tab files that were missing) are not on disk where the saves keep
// them: the first save writes them to the tab's files, since the list is
// rewritten without them.
TEST_F(Persist, ValuesOnlyTheListCarriedAreWrittenToTheTabsFiles) {
  auto saved = model::saved_state_from_json(
      R"({"tabs":[{"id":"5b0f3c1e-2a47-4d8e-9c61-7e3a5f2b9d41","name":"listed","cwd":null,)"
      R"("uptime_secs":12.5,"energy_wh":0.25},)"
      R"({"id":"5b0f3c1e-2a47-4d8e-9c61-7e3a5f2b9d43","name":"front","cwd":null}],"active":1})");
  ASSERT_TRUE(saved);
  TabStartSettings start;
  start.spawn_tab = [](TabSpawnInputs in) -> std::optional<Tab> {
    Tab t = live_tab(in.state.id, in.state.name);
    apply_tab_state(t, std::move(in.state));
    return t;
  };
  auto restored = respawn_tabs(std::move(*saved), start);
  ASSERT_TRUE(restored);
  tabs_ = std::move(restored->tabs);
  // Out of the front, its uptime does not move on.
  call(1);
  lib::flush_state_writer(*writer_);
  EXPECT_EQ(file(lib::uptime_state_path(ctx_.state_root, "listed")), "12.5");
  EXPECT_EQ(file(lib::power_state_path(ctx_.state_root, "listed")), "0.25");
}

// A new tab's default name passes over every name another tab's files are
// under: a live tab's name, the name a renamed tab's files wait under (its
// move onto a name a live tab holds), a saved tab's that could not start.
TEST_F(Persist, ANewTabIsNeverGivenANameAnotherTabsFilesAreUnder) {
  tabs_.push_back(live_tab("id-0", "Terminal"));
  tabs_.push_back(live_tab("id-1", "Terminal 1"));
  tabs_.push_back(live_tab("id-2", "Terminal 2"));
  call();
  tabs_[2].name = daemon_state::make_shared_text("Terminal 1");
  move_renamed_tab_files(ctx_, {{"id-2", {"Terminal 2", "Terminal 1"}}}, tabs_, 0);
  ASSERT_EQ(files_name_of(ctx_, "id-2", "Terminal 1"), "Terminal 2");
  tabs_.erase(tabs_.begin());  // the first tab closes
  const NameHoldsFiles holds = [this](const std::vector<Tab>& tabs, std::string_view name) {
    return name_holds_files(ctx_, tabs, name);
  };
  EXPECT_EQ(default_tab_name(tabs_, holds), "Terminal 3");
  ctx_.unspawned = {
      model::OrderedJsonValue::parse(R"({"id":"id-9","name":"Terminal 3","cwd":null})"),
      model::OrderedJsonValue::parse(R"({"id":"id-8","name":"elsewhere","cwd":null,"files_name":"Terminal 4"})"),
  };
  EXPECT_EQ(default_tab_name(tabs_, holds), "Terminal 5");
  EXPECT_FALSE(name_holds_files(ctx_, tabs_, "Terminal 0"));
  EXPECT_FALSE(name_holds_files(ctx_, tabs_, "elsewhere"));
}

// A new tab whose name a closed tab's files are still under starts with
// none of that tab's values, however it is first saved (a periodic save, a
// rename pass before any, the final save): what the closed tab left there
// goes before the list names the new tab, and meanwhile the output saver is
// handed none of its text.
TEST_F(Persist, ANewTabStartsWithNoneOfAClosedTabsValues) {
  enum class First { kSave, kRenamePass, kFinal };
  for (const First first : {First::kSave, First::kRenamePass, First::kFinal}) {
    SCOPED_TRACE(static_cast<int>(first));
    fs::remove_all(root_.path());
    tabs_.clear();
    ctx_.known_tabs.reset();
    ctx_.unlisted_moves.clear();
    ctx_.last_tabs_json_crc = 0;
    tabs_.push_back(live_tab("id-0", "Terminal"));
    call();
    // What a tab closed since left, each kind and a copy.
    const std::string left = "Terminal 1";
    storage::save_output_state(ctx_.state_root, left, "closed tab's text");
    storage::save_tokens_state(ctx_.state_root, left, model::TokenUsage{999, 99});
    storage::save_tokens_state(ctx_.state_root, left, model::TokenUsage{998, 98});
    storage::save_uptime_state(ctx_.state_root, left, 500.0);
    storage::save_power_state(ctx_.state_root, left, 5.0);
    tabs_.push_back(live_tab("id-1", left));
    switch (first) {
      case First::kSave: {
        // The writer is busy: the clearing waits, and the tab with it.
        std::promise<void> go;
        ASSERT_TRUE(writer_->send([done = go.get_future().share()] { done.wait(); }));
        persist_tabs(ctx_, tabs_, 0, false);
        EXPECT_TRUE(ctx_.clearing->with([](const std::set<std::string>& ids) { return ids.contains("id-1"); }));
        go.set_value();
        lib::flush_state_writer(*writer_);
        break;
      }
      case First::kRenamePass:
        // Renamed in the pass it was made in: the leftovers stay behind,
        // and go.
        tabs_[1].name = daemon_state::make_shared_text("fresh");
        move_renamed_tab_files(ctx_, {{"id-1", {left, "fresh"}}}, tabs_, 0);
        lib::flush_state_writer(*writer_);
        break;
      case First::kFinal:
        call(0, true);
        break;
    }
    EXPECT_TRUE(ctx_.clearing->with([](const std::set<std::string>& ids) { return ids.empty(); }));
    for (const auto kind : {lib::PerTabKind::Output, lib::PerTabKind::Tokens}) {
      const fs::path path = lib::per_tab_state_path(ctx_.state_root, kind, left);
      for (const std::string_view copy : {std::string_view(), lib::kBakSuffix}) {
        EXPECT_FALSE(exists(lib::with_suffix(path, copy))) << lib::with_suffix(path, copy);
      }
    }
    call(0, first == First::kFinal);
    const auto restored = restore_saved_tabs(ctx_.home_local_root, ctx_.state_root, 1);
    ASSERT_TRUE(restored);
    ASSERT_EQ(restored->tabs.size(), 2u);
    const std::string name = first == First::kRenamePass ? "fresh" : left;
    EXPECT_EQ(restored->tabs[1].name, name);
    EXPECT_EQ(restored->tabs[1].tokens, std::nullopt);
    EXPECT_EQ(restored->tabs[1].uptime_secs.value_or(0.0), 0.0);
    EXPECT_EQ(restored->tabs[1].energy_wh.value_or(0.0), 0.0);
    EXPECT_EQ(storage::load_output_state(ctx_.state_root, name), std::nullopt);
  }
}

// Two live tabs under one name (a rename whose move waits on a name a live
// tab holds): the list names both under it, the renamed one with where its
// files are; a restart brings each back with its own values and the move
// still waiting, which is made once the other tab leaves the name.
TEST_F(Persist, TwoLiveTabsUnderOneNameComeBackEachWithItsOwnFiles) {
  tabs_.push_back(live_tab("id-a", "x"));
  tabs_.push_back(live_tab("id-b", "y"));
  tabs_[0].energy_wh = 1.0;
  tabs_[1].energy_wh = 2.0;
  call();
  tabs_[1].name = daemon_state::make_shared_text("x");
  move_renamed_tab_files(ctx_, {{"id-b", {"y", "x"}}}, tabs_, 0);
  call();
  const auto saved = storage::load_saved_state(tabs_json());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->tabs.size(), 2u);
  EXPECT_EQ(saved->tabs[0].name, "x");
  EXPECT_EQ(saved->tabs[0].files_name, std::nullopt);
  EXPECT_EQ(saved->tabs[1].name, "x");
  EXPECT_EQ(saved->tabs[1].files_name, "y");

  // The restart.
  std::set<std::string> separated;
  auto restored = restore_saved_tabs(ctx_.home_local_root, ctx_.state_root, 1, &separated);
  ASSERT_TRUE(restored);
  EXPECT_TRUE(separated.empty());
  EXPECT_EQ(restored->tabs[0].energy_wh, 1.0);
  EXPECT_EQ(restored->tabs[1].energy_wh, 2.0);
  const RestoredFiles files = restored_files_of(restored);
  PersistContext again;
  again.state_root = ctx_.state_root;
  again.home_local_root = ctx_.home_local_root;
  again.writer = writer_.get();
  again.probes = ctx_.probes;
  again.unlisted_moves = files.waiting_moves_of(tabs_);
  EXPECT_EQ(files_name_of(again, "id-b", "x"), "y");
  tabs_[0].name = daemon_state::make_shared_text("z");
  move_renamed_tab_files(again, {{"id-a", {"x", "z"}}}, tabs_, 0);
  EXPECT_TRUE(again.unlisted_moves.empty());
  const auto moved = storage::load_saved_state(tabs_json());
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->tabs[1].files_name, std::nullopt);
  EXPECT_EQ(storage::load_number_state(lib::power_state_path(ctx_.state_root, "z")), 1.0);
  EXPECT_EQ(storage::load_number_state(lib::power_state_path(ctx_.state_root, "x")), 2.0);
}

// A tab a file of which could not take its new name (it was set apart)
// writes every value of its own anew under that name at the next save,
// changed or not.
TEST_F(Persist, ATabWhoseFileWasSetApartWritesItsValuesAnew) {
  tabs_.push_back(live_tab("id-a", "a"));
  tabs_[0].energy_wh = 3.0;
  call();
  ASSERT_TRUE(exists(lib::uptime_state_path(ctx_.state_root, "a")));
  ctx_.rewrite_values.insert("id-a");
  fs::remove(lib::uptime_state_path(ctx_.state_root, "a"));
  fs::remove(lib::power_state_path(ctx_.state_root, "a"));
  now_ += 1s;  // well inside the uptime files' interval
  call();
  EXPECT_TRUE(exists(lib::uptime_state_path(ctx_.state_root, "a")));
  EXPECT_EQ(storage::load_number_state(lib::power_state_path(ctx_.state_root, "a")), 3.0);
  EXPECT_TRUE(ctx_.rewrite_values.empty());
}

TEST(NewTabState, FreshIdAndDefaults) {
  const model::TabState a = new_tab_state();
  const model::TabState b = new_tab_state();
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_EQ(a.id[14], '4');
  EXPECT_NE(a.id, b.id);
  model::TabState expected;
  expected.id = a.id;
  EXPECT_EQ(a, expected);
  EXPECT_TRUE(a.colors_enabled);
  EXPECT_TRUE(a.name.empty());
}

}  // namespace
}  // namespace quorvane::headless
