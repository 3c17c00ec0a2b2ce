// A pass of the main loop's request handling (its six steps and the
// snapshot refresh) with a flood of one client's requests queued: what the
// first pass costs with 10, 10,000 and 100,000 requests waiting, and how
// long the whole flood takes to drain. Two floods of pairs for one tab:
// a keystroke and an activation (requests whose order does not matter), and
// a lock and a keystroke (each pair must apply after the one before). The
// tabs are left out there: what is measured is the queue's own cost (taking,
// keeping the order, the refresh's look at what is queued), not the tabs'.
// Two floods whose application touches the disk, with real files in a
// temporary folder: renames of one tab that has its per-tab files, and
// changes of the global tab environment, which the preferences file keeps.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon_state/shared_state.h"

#include "headless/main_loop.h"
#include "headless/request_step.h"
#include "headless/snapshot_refresh.h"
#include "lib/state_file.h"

using namespace quorvane;
namespace qds = quorvane::daemon_state;

namespace {

using Clock = std::chrono::steady_clock;

struct Flood {
  const char* name;
  void (*pair)(qds::SharedStateData& d);
  bool with_tab = false;  // the flooded tab is in the list, its files on disk
};

void key_and_activation(qds::SharedStateData& d) {
  qds::queue_for<&qds::PendingRequests::input_requests>(d, "flooded").push_back(qds::InputRequest{"flooded", {'x'}});
  qds::queue_for<&qds::PendingRequests::activate_request>(d, "flooded") = "flooded";
}

void lock_and_key(qds::SharedStateData& d) {
  qds::queue_for<&qds::PendingRequests::lock_requests>(d, "flooded").push_back(qds::LockRequest{"flooded", false});
  qds::queue_for<&qds::PendingRequests::input_requests>(d, "flooded").push_back(qds::InputRequest{"flooded", {'x'}});
}

// Two renames of the flooded tab, each to a name of its own.
void two_renames(qds::SharedStateData& d) {
  static std::size_t n = 0;
  for (int i = 0; i < 2; ++i) {
    qds::queue_for<&qds::PendingRequests::rename_requests>(d, "flooded")
        .push_back(qds::RenameRequest{"flooded", "renamed " + std::to_string(++n)});
  }
}

// Two changes of the global tab environment.
void two_env_changes(qds::SharedStateData& d) {
  static std::size_t n = 0;
  for (int i = 0; i < 2; ++i) {
    qds::queue_for<&qds::PendingRequests::env_requests>(d, "")
        .push_back(qds::EnvRequest{std::nullopt, {{"FLOOD", std::to_string(++n)}}, {}});
  }
}

// A private folder for one run's state and preferences, removed after.
struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-step-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

struct Loop {
  std::vector<headless::Tab> tabs;
  std::size_t active = 0;
  qds::SharedState shared;
  qds::PowerCells power;
  headless::RequestStepContext ctx;
  TempFolder folder;
  explicit Loop(bool with_tab) {
    ctx.reload_preferences = [] {};
    ctx.log = nullptr;
    ctx.state_root = folder.path / "state";
    ctx.config_root = folder.path / "config";
    if (!with_tab) return;
    headless::Tab tab;
    tab.id = qds::make_shared_text("flooded");
    tab.name = qds::make_shared_text("flooded");
    tabs.push_back(std::move(tab));
    std::filesystem::create_directories(lib::per_tab_state_dir(ctx.state_root));
    for (auto kind : {lib::PerTabKind::Output, lib::PerTabKind::Tokens, lib::PerTabKind::Uptime,
                      lib::PerTabKind::Power}) {
      lib::write_per_tab_state(ctx.state_root, kind, "flooded", "1");
    }
  }
  // True when any step took something.
  bool pass() {
    bool took = false;
    for (int step = 0; step < headless::kStepsPerPass; ++step) {
      took = headless::apply_pending_requests(tabs, active, shared, ctx) || took;
    }
    headless::refresh_snapshot(tabs, active, "#002451", shared, power, true);
    return took;
  }
};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

}  // namespace

int main() {
  const Flood floods[] = {{"keystroke+activation", key_and_activation},
                          {"lock+keystroke", lock_and_key},
                          {"rename (files)", two_renames, true},
                          {"global env (file)", two_env_changes}};
  std::printf("%-22s %9s %14s %12s %10s\n", "flood", "queued", "first pass ms", "drain ms", "passes");
  for (const Flood& flood : floods) {
    for (const std::size_t n : {std::size_t{10}, std::size_t{10'000}, std::size_t{100'000}}) {
      Loop loop(flood.with_tab);
      loop.shared.data().with([&](qds::SharedStateData& d) {
        for (std::size_t i = 0; i < n / 2; ++i) flood.pair(d);
      });
      const Clock::time_point t0 = Clock::now();
      bool took = loop.pass();
      const double first = ms_since(t0);
      std::size_t passes = 1;
      while (took) {
        took = loop.pass();
        ++passes;
      }
      std::printf("%-22s %9zu %14.3f %12.1f %10zu\n", flood.name, n, first, ms_since(t0), passes);
    }
  }
  return 0;
}
