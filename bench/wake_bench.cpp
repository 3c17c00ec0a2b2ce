// Wake-up latency of the main loop's wake signal: a producer queues a request
// and wakes the loop while it waits with the idle timeout (250 ms); reports
// the delay from the wake call to the waiter's return (median, p99, max).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "daemon_state/shared_state.h"

int main() {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  constexpr int kRounds = 2000;
  quorvane::daemon_state::SharedState shared;
  std::atomic<std::int64_t> woken_at{0};
  std::atomic<bool> waiting{false};
  std::atomic<bool> done{false};

  std::thread loop([&] {
    std::uint64_t last = 0;
    while (!done) {
      waiting = true;
      const auto seen = shared.wake_signal()->wait(*shared.activity_counter(), last, 250ms);
      if (seen != last) {
        woken_at = Clock::now().time_since_epoch().count();
        last = seen;
      }
    }
  });

  std::vector<double> micros;
  micros.reserve(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(200us);  // let the loop enter its wait
    waiting = false;
    woken_at = 0;
    const auto start = Clock::now();
    quorvane::daemon_state::queue_request(shared, [](quorvane::daemon_state::PendingRequests& r) {
      r.close_requests.push_back("x");
    });
    while (woken_at == 0) std::this_thread::yield();
    const auto end = Clock::time_point(Clock::duration(woken_at.load()));
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  done = true;
  quorvane::daemon_state::wake_main_loop(shared);
  loop.join();

  std::sort(micros.begin(), micros.end());
  std::printf("wake latency over %d rounds: median %.1f us, p99 %.1f us, max %.1f us\n", kRounds,
              micros[micros.size() / 2], micros[micros.size() * 99 / 100], micros.back());
  return 0;
}
