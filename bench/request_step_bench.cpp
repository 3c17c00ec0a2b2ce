// A pass of the main loop's request handling (its six steps and the
// snapshot refresh) with a flood of one client's requests queued: what the
// first pass costs with 10, 10,000 and 100,000 requests waiting, and how
// long the whole flood takes to drain. Two floods of pairs for one tab:
// a keystroke and an activation (requests whose order does not matter), and
// a lock and a keystroke (each pair must apply after the one before). The
// tabs are left out: what is measured is the queue's own cost (taking,
// keeping the order, the refresh's look at what is queued), not the tabs'.
#include <chrono>
#include <cstdio>
#include <vector>

#include "daemon_state/shared_state.h"

#include "headless/main_loop.h"
#include "headless/request_step.h"
#include "headless/snapshot_refresh.h"

using namespace quorvane;
namespace qds = quorvane::daemon_state;

namespace {

using Clock = std::chrono::steady_clock;

struct Flood {
  const char* name;
  void (*pair)(qds::SharedStateData& d);
};

void key_and_activation(qds::SharedStateData& d) {
  qds::queue_for<&qds::PendingRequests::input_requests>(d, "flooded").push_back(qds::InputRequest{"flooded", {'x'}});
  qds::queue_for<&qds::PendingRequests::activate_request>(d, "flooded") = "flooded";
}

void lock_and_key(qds::SharedStateData& d) {
  qds::queue_for<&qds::PendingRequests::lock_requests>(d, "flooded").push_back(qds::LockRequest{"flooded", false});
  qds::queue_for<&qds::PendingRequests::input_requests>(d, "flooded").push_back(qds::InputRequest{"flooded", {'x'}});
}

struct Loop {
  std::vector<headless::Tab> tabs;
  std::size_t active = 0;
  qds::SharedState shared;
  qds::PowerCells power;
  headless::RequestStepContext ctx;
  Loop() {
    ctx.reload_preferences = [] {};
    ctx.log = nullptr;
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
  const Flood floods[] = {{"keystroke+activation", key_and_activation}, {"lock+keystroke", lock_and_key}};
  std::printf("%-22s %9s %14s %12s %10s\n", "flood", "queued", "first pass ms", "drain ms", "passes");
  for (const Flood& flood : floods) {
    for (const std::size_t n : {std::size_t{10}, std::size_t{10'000}, std::size_t{100'000}}) {
      Loop loop;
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
