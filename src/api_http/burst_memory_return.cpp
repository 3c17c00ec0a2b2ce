// Handing memory back to the system once a burst of held request and reply
// memory is over.
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

#include "api_http/detail/server.h"
#include "lib/memory_return.h"

namespace quorvane::api_http::detail {
namespace asio = boost::asio;
namespace {

// A burst is taken as over when the budget's use is still low this long
// after it fell: handing memory back in a lull within a burst would only
// make the allocator take fresh memory for the rest of it.
constexpr auto kBurstQuiet = std::chrono::seconds(1);
// Blocking workers idle this long have ended, handing their heaps over;
// workers still busy with the burst's last jobs end later, so the hand-back
// is repeated a few times.
constexpr auto kWorkersGone = std::chrono::seconds(15);
constexpr int kLaterReturns = 3;
// Hand-back jobs queued to the blocking workers after a burst; a worker that
// takes two only collects twice.
constexpr std::size_t kWorkerReturns = 16;

}  // namespace

// Runs from a timer, after the caller's own teardown and on no request's
// path.
void return_memory_after_burst(ListenerServices& services, const asio::any_io_executor& ex) {
  if (services.memory_return_waiting || !services.budget->burst_ended()) return;
  services.memory_return_waiting = true;
  auto quiet = std::make_shared<asio::steady_timer>(ex, kBurstQuiet);
  quiet->async_wait([quiet, &services, ex](const boost::system::error_code& ec) {
    services.memory_return_waiting = false;
    if (ec || !services.budget->take_memory_return_due()) return;
    lib::return_free_memory();
    // Workers still alive hold what they built for the burst in heaps of
    // their own, which only they can hand back.
    for (std::size_t i = 0; i < kWorkerReturns; ++i) services.pool.submit([] { lib::return_free_memory(); });
    for (int i = 1; i <= kLaterReturns; ++i) {
      auto later = std::make_shared<asio::steady_timer>(ex, kWorkersGone * i);
      later->async_wait([later](const boost::system::error_code& later_ec) {
        if (!later_ec) lib::return_free_memory();
      });
    }
  });
}

}  // namespace quorvane::api_http::detail
