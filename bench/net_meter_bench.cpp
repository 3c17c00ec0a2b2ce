// One network-meter pass over a generated /proc look-alike (50 tabs, 2,000
// processes, 20 descriptors each) and over this machine's /proc (one tab
// rooted at process 1, so every process is walked), each against a bare
// walk that only lists the directory and reads each stat file and each
// descriptor link. Goal: under 50 ms per pass for 2,000 processes, within 2x
// of the bare walk.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "net_meter/scan.h"

namespace fs = std::filesystem;
namespace nm = quorvane::net_meter;

namespace {

constexpr int kTabs = 50;
constexpr int kProcsPerTab = 40;
constexpr int kFdsPerProc = 20;
constexpr int kRounds = 15;

double median_ms(const std::function<void()>& body) {
  std::vector<double> ms;
  for (int i = 0; i < kRounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// Tab t's shell is 1000 + t*kProcsPerTab; every other process of the tab is
// a child of the one before it (a chain, the deepest tree). Every fourth
// descriptor is a socket; half of the sockets are connected.
nm::MeterTabs make_tree(const fs::path& root) {
  fs::remove_all(root);
  fs::create_directories(root / "net");
  std::string tcp = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  nm::MeterTabs tabs;
  std::uint64_t inode = 100000;
  for (int t = 0; t < kTabs; ++t) {
    const int shell = 1000 + t * kProcsPerTab;
    tabs.emplace_back("tab-" + std::to_string(t), shell);
    for (int p = 0; p < kProcsPerTab; ++p) {
      const int pid = shell + p;
      const int parent = p == 0 ? 1 : pid - 1;
      const fs::path dir = root / std::to_string(pid);
      fs::create_directories(dir / "fd");
      std::ofstream(dir / "stat") << pid << " (worker) S " << parent
                                  << " 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 100 1000 10\n";
      for (int f = 0; f < kFdsPerProc; ++f) {
        std::string target = "/dev/null";
        if (f % 4 == 0) {
          ++inode;
          target = "socket:[" + std::to_string(inode) + "]";
          const char* remote = inode % 2 ? "0100007F:A2C4" : "00000000:0000";
          tcp += "   0: 0100007F:1F90 " + std::string(remote) + " 01 00000000:00000000 00:00000000 00000000  1000 0 " +
                 std::to_string(inode) + " 1 0000000000000000 20 4 30 10 -1\n";
        } else if (f % 4 == 1) {
          target = "pipe:[" + std::to_string(inode) + "]";
        }
        fs::create_symlink(target, dir / "fd" / std::to_string(f));
      }
    }
  }
  std::ofstream(root / "net" / "tcp") << tcp;
  return tabs;
}

// Lists the directory and reads every stat file and every descriptor link.
std::size_t bare_walk(const std::string& root) {
  std::size_t links = 0;
  DIR* d = ::opendir(root.c_str());
  if (!d) return 0;
  char buf[1024];
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string base = root + "/" + e->d_name;
    const int fd = ::open((base + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)!::read(fd, buf, sizeof buf);
      ::close(fd);
    }
    DIR* f = ::opendir((base + "/fd").c_str());
    if (!f) continue;
    while (const dirent* l = ::readdir(f)) {
      if (l->d_name[0] == '.') continue;
      if (::readlinkat(::dirfd(f), l->d_name, buf, sizeof buf) > 0) ++links;
    }
    ::closedir(f);
  }
  ::closedir(d);
  return links;
}

void report(const char* what, const std::string& root, const nm::MeterTabs& tabs) {
  std::uint64_t total = 0;
  const double scan = median_ms([&] {
    total = 0;
    for (const auto& [id, n] : nm::net_meter_scan(tabs, root)) total += n;
  });
  const double tables_and_tree = median_ms([&] { (void)nm::net_meter_scan({{"none", -1}}, root); });
  std::printf("  (socket tables and process tree alone: %.2f ms)\n", tables_and_tree);
  std::size_t links = 0;
  const double bare = median_ms([&] { links = bare_walk(root); });
  std::printf("%-28s scan %7.2f ms  bare walk %7.2f ms  ratio %.2f  (%llu connected, %zu links)\n", what, scan, bare,
              bare > 0 ? scan / bare : 0.0, static_cast<unsigned long long>(total), links);
}

}  // namespace

int main() {
  // On tmpfs when there is one, closer to /proc than a disk.
  const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path root = base / ("qv-bench-proc-" + std::to_string(::getpid()));
  const nm::MeterTabs tabs = make_tree(root);
  report("fixture (50 tabs, 2000 procs)", root.string(), tabs);
  fs::remove_all(root);
  report("this machine's /proc", "/proc", {{"all", 1}});
  return 0;
}
