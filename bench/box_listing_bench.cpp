// The listing of a box of 2000 files: a bare lstat walk of the same folder
// in process as the floor, the shared box walk in process, one round trip to
// the folder worker (a count of an empty box: its fork and the waits), and
// the whole listing route through the worker (tab lookup, the worker's child
// opening, walking and sorting, the entries back, the body).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api_routes/route_files.h"
#include "box_worker/box_work.h"
#include "boxes/box_walk.h"

using namespace quorvane;
namespace fs = std::filesystem;

namespace {

// Median of `n` timed calls, in milliseconds.
template <class F>
double median_ms(int n, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < n; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// lstat of every entry under `dir`, descending into folders.
std::size_t bare_walk(const std::string& dir) {
  std::size_t n = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    const std::string path = dir + "/" + name;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) n += bare_walk(path);
    else if (S_ISREG(st.st_mode)) ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/qv-listing-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const fs::path many = root / "outbox" / "many";
  fs::create_directories(many);
  for (int i = 0; i < 2000; ++i) std::ofstream(many / ("f" + std::to_string(i)));

  daemon_state::SharedState state;
  state.data().with([&](daemon_state::SharedStateData& d) {
    daemon_state::TabSnapshot s;
    s.id = daemon_state::make_shared_text("id-0");
    s.name = daemon_state::make_shared_text("Terminal 1");
    s.cwd = daemon_state::make_shared_text(root.string());
    s.share_token_rw = daemon_state::make_shared_text("");
    s.share_token_ro = daemon_state::make_shared_text("");
    s.color = daemon_state::make_shared_text("#002451");
    s.preview = daemon_state::make_shared_text("");
    s.screen = daemon_state::make_shared_text("");
    d.snapshots.push_back(std::move(s));
  });

  std::size_t found = 0;
  const double bare = median_ms(50, [&] { found = bare_walk((root / "outbox").string()); });
  std::size_t listed = 0;
  const double walk = median_ms(50, [&] {
    std::vector<boxes::BoxEntry> entries;
    boxes::list_box_files(root / "outbox", std::string(), 0, entries);
    listed = entries.size();
  });
  // The worker program the daemon carries.
  box_worker::BoxWork work([] { return box_worker::start_worker_process(QV_BOX_WORKER_PATH); });
  fs::create_directories(root / "inbox");
  const double trip = median_ms(50, [&] { (void)work.count(root.string(), "inbox"); });
  std::size_t body = 0;
  const double route = median_ms(50, [&] {
    api::ResponseWriter w;
    api_routes::route_get_box_listing(w, state, "/tabs/0/outbox", &work);
    body = w.bytes().size();
  });

  std::printf("bare lstat walk   %6.2f ms  (%zu files)\n", bare, found);
  std::printf("box walk          %6.2f ms  (%zu files)\n", walk, listed);
  std::printf("worker round trip %6.2f ms\n", trip);
  std::printf("listing route     %6.2f ms  (%zu bytes; goal < 20)\n", route, body);
  fs::remove_all(root);
  return 0;
}
