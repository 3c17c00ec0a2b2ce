// Respawning a tab in place holds the main loop, so every tab's input waits
// for it. A tab with 10,000 history lines plus a 50-row screen at 200
// columns (plain, and with a colour change every few cells) is respawned
// through the real spawn (/bin/sh on a new pseudo-terminal, no isolation) while
// it is the tab in front, so its rows are handed over to the new terminal.
// The text export (what the hand-over did before it took the rows over
// directly) is timed in the same run as the reference. Goal: a respawn under
// 50 ms of main-loop time.
//
// An idle tab (an empty terminal, its shell waiting) is respawned and the
// ending of its old processes within the respawn is timed (here without a
// control group: what lies below the tab's reaper, found through /proc), and,
// as root, again with the shell in a tab leaf of a private
// cgroup2 mount (the leaf's cgroup.kill; a short-lived group of its own,
// removed at the end). Goal: the ending adds under 5 ms. As in the daemon,
// every shell runs below a reaper of its own (the reaper program of this
// build), whose subtree the ending holds and ends, and the bench adopts
// orphans too (child subreaper, with its reaper thread).
//
// A new tab is started in a folder given open (as a creation does once the
// folder answered its look), timing the main loop's part and the time until
// its shell has printed its prompt there.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cgroup/tab_leaves.h"
#include "headless/cgroup_groups.h"
#include "headless/old_processes.h"
#include "headless/orphans.h"
#include "headless/request_step.h"
#include "headless/respawn_in_place.h"
#include "headless/tab_spawn.h"
#include "term/processor.h"
#include "term_export/export_text.h"

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;

constexpr int kCols = 200;
constexpr int kRows = 50;
constexpr int kLines = 10000 + kRows;
constexpr int kIter = 8;
constexpr int kIdleIter = 40;

std::string plain_output() {
  std::string s;
  for (int i = 0; i < kLines; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    while (line.size() < static_cast<std::size_t>(kCols) - 1) line += "lorem ipsum dolor sit amet ";
    line.resize(kCols - 1);
    s += line;
    s += "\r\n";
  }
  return s;
}

std::string coloured_output() {
  static const char* const kSgr[] = {"\x1b[31m", "\x1b[1;32m", "\x1b[38;5;208m", "\x1b[48;2;10;20;30m",
                                     "\x1b[0m",  "\x1b[4;35m", "\x1b[7m",        "\x1b[22;39m"};
  std::string s;
  for (int i = 0; i < kLines; ++i) {
    for (int c = 0; c < kCols - 1; c += 5) {
      s += kSgr[(i + c / 5) % 8];
      s += "abcde";
    }
    s += "\x1b[0m\r\n";
  }
  return s;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Rebuilds tabs[0] (in front) and runs the main loop's passes until the
// rebuild is done: what a respawn costs from its request to the new shell.
headless::RespawnOutcome respawn_now(std::vector<headless::Tab>& tabs, const headless::RespawnSettings& s,
                                     headless::RequestStepContext& ctx) {
  headless::RespawnOutcome outcome{headless::RespawnOutcome::Kind::kTabGone};
  std::size_t active = 0;
  headless::respawn_tab(tabs, 0, active, s, s, ctx,
                        [&](headless::RespawnOutcome o, headless::RequestStepContext&) { outcome = o; });
  while (!ctx.jobs->idle()) {
    (void)ctx.jobs->wait_done(std::chrono::milliseconds(100));
    (void)headless::finish_tab_jobs(tabs, active, ctx);
  }
  return outcome;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void fill(headless::Tab& tab, const std::string& output) {
  auto locked = tab.terminal->lock();
  term::Processor p;
  p.advance(*locked, output);
}

void run(const char* name, const std::string& output, headless::RequestStepContext& ctx) {
  std::vector<headless::Tab> tabs;
  auto in = headless::new_tab_inputs("bench", ctx);
  in.cols = kCols;
  in.rows = kRows;
  auto first = headless::start_tab(std::move(in), ctx);
  if (!first) {
    std::fprintf(stderr, "spawn failed\n");
    return;
  }
  tabs.push_back(std::move(*first));
  std::vector<double> respawns, exports;
  std::size_t bytes = 0;
  for (int i = 0; i < kIter; ++i) {
    // Each round starts from a full terminal (the respawned one holds the
    // same rows again, handed over).
    if (i == 0) fill(tabs[0], output);
    auto t0 = Clock::now();
    bytes = term_export::export_text(tabs[0].terminal, std::nullopt).text.size();
    exports.push_back(ms_since(t0));
    const headless::RespawnSettings s = headless::current_settings(tabs[0]);
    t0 = Clock::now();
    if (!respawn_now(tabs, s, ctx)) std::fprintf(stderr, "respawn failed\n");
    respawns.push_back(ms_since(t0));
  }
  std::printf("%-9s text %5.2f MiB  export best %6.2f / median %6.2f ms  respawn best %6.2f / median %6.2f ms"
              " (%d runs; goal < 50 ms)\n",
              name, static_cast<double>(bytes) / (1024.0 * 1024.0), *std::min_element(exports.begin(), exports.end()),
              median(exports), *std::min_element(respawns.begin(), respawns.end()), median(respawns), kIter);
  (void)tabs[0].event_loop.shutdown();
}

// CPU time of the calling thread: what a step costs apart from waiting and
// from being preempted on a busy host.
double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// No isolation but the tab's leaf, which every new shell starts in.
class LeafOnly final : public headless::UnavailableIsolation {
 public:
  explicit LeafOnly(cgroup::TabLeaves& leaves)
      : headless::UnavailableIsolation([](headless::LogLevel, std::string_view, const std::string&) {}),
        leaves_(leaves) {}
  std::optional<std::string> cgroup_tab_dir(const std::string& tab_id) override { return leaves_.tab_dir(tab_id); }
  lib::Result<lib::UniqueFd> cgroup_open_tab_procs(const std::string& tab_id) override {
    return leaves_.open_procs(tab_id);
  }

 private:
  cgroup::TabLeaves& leaves_;
};

// Respawns an idle tab (an empty terminal, its shell at its prompt) and
// times the ending of its old processes within each respawn. With `leaves`
// every shell starts in its tab's leaf.
void run_idle(headless::RequestStepContext ctx, const char* name, cgroup::TabLeaves* leaves) {
  std::optional<headless::CgroupTabGroups> groups;
  std::optional<LeafOnly> leaf_only;
  headless::SpawnContext spawn = *ctx.spawn;
  if (leaves) {
    groups.emplace(*leaves);
    ctx.groups = &*groups;
    spawn.isolation = &leaf_only.emplace(*leaves);
    ctx.spawn = &spawn;
  }
  std::vector<headless::Tab> tabs;
  auto first = headless::start_tab(headless::new_tab_inputs("idle", ctx), ctx);
  if (!first) return;
  tabs.push_back(std::move(*first));
  const std::string id = daemon_state::text_of(tabs[0].id);
  std::vector<double> endings, respawns, cpu;
  ctx.end_processes = [&, groups = ctx.groups](const headless::TabProcesses& old) {
    const double c0 = thread_cpu_ms();
    const auto t0 = Clock::now();
    auto left = headless::end_tab_processes(old, groups);
    endings.push_back(ms_since(t0));
    cpu.push_back(thread_cpu_ms() - c0);
    return left;
  };
  for (int i = 0; i < kIdleIter; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const headless::RespawnSettings s = headless::current_settings(tabs[0]);
    const auto t0 = Clock::now();
    if (!respawn_now(tabs, s, ctx)) std::fprintf(stderr, "respawn failed\n");
    respawns.push_back(ms_since(t0));
  }
  (void)tabs[0].event_loop.shutdown();
  if (leaves) leaves->kill_tab(id);
  std::printf("%-9s respawn best %6.2f / median %6.2f ms; ending the old processes best %5.2f / median %5.2f ms"
              " (job CPU median %5.2f ms) (%d runs; goal < 5 ms)\n",
              name, *std::min_element(respawns.begin(), respawns.end()), median(respawns),
              *std::min_element(endings.begin(), endings.end()), median(endings), median(cpu), kIdleIter);
}

// Creates tabs in a folder given open, as a creation does once the folder
// answered its look: the main loop's time in the spawn, and the time until
// the new shell has printed its prompt in its folder (the tab's own start).
void run_create(headless::RequestStepContext ctx) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path();
  std::vector<double> spawns, prompts;
  for (int i = 0; i < kIdleIter; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lib::FolderLook look;
    look.answer = lib::FolderLook::Answer::kEntered;
    look.dir = std::make_shared<const lib::UniqueFd>(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    headless::TabSpawnInputs in = headless::new_tab_inputs("new", ctx);
    in.state.cwd = folder.string();
    in.folder = look;
    in.env["PS1"] = "$ ";
    const auto t0 = Clock::now();
    auto tab = headless::start_tab(std::move(in), ctx);
    spawns.push_back(ms_since(t0));
    if (!tab) {
      std::fprintf(stderr, "spawn failed\n");
      return;
    }
    while (tab->output_end->load() == 0 && ms_since(t0) < 5000) std::this_thread::sleep_for(std::chrono::microseconds(100));
    prompts.push_back(ms_since(t0));
    (void)tab->event_loop.shutdown();
  }
  std::printf("new tab in a folder: spawn (main loop) best %5.2f / median %5.2f ms; its prompt after best %6.2f / "
              "median %6.2f ms (%d runs)\n",
              *std::min_element(spawns.begin(), spawns.end()), median(spawns),
              *std::min_element(prompts.begin(), prompts.end()), median(prompts), kIdleIter);
}

// As root: a private mount namespace with the cgroup2 hierarchy mounted on
// a temporary directory and a group of this run's own in it; none elsewhere.
struct PrivateGroup {
  std::filesystem::path mount;
  std::filesystem::path group;
  ~PrivateGroup() {
    if (!group.empty()) ::rmdir(group.c_str());
    if (!mount.empty()) {
      ::umount(mount.c_str());
      ::rmdir(mount.c_str());
    }
  }
};

bool private_group(PrivateGroup& g) {
  if (::geteuid() != 0) return false;
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-bench-cg-XXXXXX").string();
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mkdtemp(tmpl.data()) == nullptr) {
    return false;
  }
  if (::mount("none", tmpl.c_str(), "cgroup2", 0, nullptr) != 0) {
    ::rmdir(tmpl.c_str());
    return false;
  }
  g.mount = tmpl;
  g.group = g.mount / ("qv-bench-" + std::to_string(::getpid()));
  return ::mkdir(g.group.c_str(), 0755) == 0;
}

}  // namespace

int main() {
  (void)headless::start_orphan_reaping();
  headless::UnavailableIsolation isolation([](headless::LogLevel, std::string_view, const std::string&) {});
  headless::SpawnContext spawn;
  spawn.isolation = &isolation;
  spawn.log = [](headless::LogLevel, std::string_view, const std::string&) {};
  spawn.shell_exists = [](const std::string& path) { return path == "/bin/sh"; };
  spawn.reaper_program = QV_REAPER_PATH;
  headless::RequestStepContext ctx;
  ctx.spawn = &spawn;
  ctx.log = spawn.log;
  ctx.default_cols = kCols;
  ctx.default_rows = kRows;
  run("plain", plain_output(), ctx);
  run("coloured", coloured_output(), ctx);
  run_idle(ctx, "idle tab", nullptr);
  run_create(ctx);
  PrivateGroup g;
  if (private_group(g)) {
    cgroup::TabLeaves leaves(g.group, false, cgroup::LeafHost{g.mount});
    run_idle(ctx, "idle leaf", &leaves);
  } else {
    std::printf("idle leaf (skipped: needs root and a private cgroup2 mount)\n");
  }
  return 0;
}
