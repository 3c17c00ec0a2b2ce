// One power sampler cycle over 50 tabs with 1,000 live processes in all
// (each tab a sleeping process with 19 sleeping children, made here), against
// a bare loop that reads the same stat and children files. Goal: a cycle
// under 40 ms (2 % of the 2 s period) and within 1.5x of the bare loop.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "power/sampler.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTabs = 50;
constexpr int kChildrenPerTab = 19;
constexpr int kRounds = 40;

[[noreturn]] void sleep_forever() {
  for (;;) ::pause();
}

// A tab: its own process group, a sleeping root with sleeping children; all
// die with the bench.
pid_t spawn_tab() {
  const pid_t root = ::fork();
  if (root != 0) return root;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::setpgid(0, 0);
  for (int i = 0; i < kChildrenPerTab; ++i) {
    if (::fork() == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      sleep_forever();
    }
  }
  sleep_forever();
}

std::string read_file(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

std::vector<std::uint32_t> ids_of(const std::string& text) {
  std::vector<std::uint32_t> ids;
  const char* p = text.c_str();
  char* end = nullptr;
  for (unsigned long v; (v = std::strtoul(p, &end, 10)), end != p; p = end) ids.push_back(static_cast<std::uint32_t>(v));
  return ids;
}

// The floor: every stat and children file of every tree read once, nothing
// parsed but the ids needed to walk.
std::size_t bare_walk(const std::vector<std::uint32_t>& roots) {
  std::size_t bytes = read_file("/proc/stat").size();
  for (std::uint32_t root : roots) {
    std::vector<std::uint32_t> stack{root};
    while (!stack.empty()) {
      const std::string id = std::to_string(stack.back());
      stack.pop_back();
      bytes += read_file("/proc/" + id + "/stat").size();
      const auto kids = ids_of(read_file("/proc/" + id + "/task/" + id + "/children"));
      stack.insert(stack.end(), kids.begin(), kids.end());
    }
  }
  return bytes;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  // Orphans come back to us to be reaped.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::vector<std::uint32_t> roots;
  for (int i = 0; i < kTabs; ++i) roots.push_back(static_cast<std::uint32_t>(spawn_tab()));

  // Wait until every tab lists all its children.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (std::uint32_t root : roots) {
    const std::string id = std::to_string(root);
    while (ids_of(read_file("/proc/" + id + "/task/" + id + "/children")).size() < kChildrenPerTab &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  quorvane::power::PowerCells cells;
  cells.tab_pids->with([&](std::vector<std::uint32_t>& c) { c = roots; });
  quorvane::power::SamplerEnv env = quorvane::power::live_sampler_env();
  env.sleep = [](std::chrono::nanoseconds) {};
  quorvane::power::PowerSampler sampler(cells, env);
  sampler.cycle();
  bare_walk(roots);

  std::vector<double> cycle_ms;
  std::vector<double> bare_ms;
  std::size_t sink = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    sampler.cycle();
    auto t1 = Clock::now();
    sink += bare_walk(roots);
    auto t2 = Clock::now();
    cycle_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    bare_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }

  for (std::uint32_t root : roots) ::kill(-static_cast<pid_t>(root), SIGKILL);
  while (::waitpid(-1, nullptr, 0) > 0) {
  }

  const double cycle = median(cycle_ms);
  const double bare = median(bare_ms);
  std::printf("power cycle over %d tabs, %d processes: median %.2f ms (goal < 40 ms); bare loop %.2f ms; "
              "ratio %.2f (goal <= 1.5); readings %zu (%zu bytes read)\n",
              kTabs, kTabs * (kChildrenPerTab + 1), cycle, bare, cycle / bare, cells.tab_watts->snapshot().size(),
              sink / kRounds);
  return 0;
}
