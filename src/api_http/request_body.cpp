// Request bodies as the front end holds or drops them, and handing memory
// back to the system after a burst.
#include "api_http/detail/request_body.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <memory>

#include "lib/memory_return.h"

namespace quorvane::api_http::detail {
namespace asio = boost::asio;
namespace {

// A body of unknown length is read in pieces of at least this size, its
// room (and reservation) doubling as it grows.
constexpr std::size_t kFirstBodyRoom = 64 * 1024;
// A body read to be dropped goes through a room this large.
constexpr std::size_t kDiscardRoom = 16 * 1024;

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

HeldRead held_read(BodySource::Outcome outcome) {
  switch (outcome) {
    case BodySource::Outcome::Ok: return HeldRead::Ok;
    case BodySource::Outcome::TooLarge: return HeldRead::TooLarge;
    case BodySource::Outcome::Failed: break;
  }
  return HeldRead::Failed;
}

}  // namespace

BodyHold::~BodyHold() {
  if (held_ == 0) return;
  services_.budget->release(credential_, held_);
  return_memory_after_burst(services_, executor_);
}

bool BodyHold::reach(std::uint64_t bytes) {
  if (bytes <= held_) return true;
  const std::size_t more = static_cast<std::size_t>(bytes - held_);
  if (!services_.budget->try_reserve(credential_, more)) return false;
  held_ += more;
  return true;
}

asio::awaitable<HeldRead> read_held(BodySource& body, std::uint64_t limit, BodyHold& hold, std::string& out) {
  if (const std::optional<std::uint64_t> declared = body.declared_length()) {
    if (*declared > limit) co_return HeldRead::TooLarge;
    if (!hold.reach(*declared)) co_return HeldRead::NoRoom;
    body.keep();
    co_return held_read(co_await body.read_all(limit, out));
  }
  body.keep();
  std::size_t filled = 0;
  while (!body.complete()) {
    if (filled == out.size()) {
      const std::uint64_t room = std::min<std::uint64_t>(std::max(kFirstBodyRoom, out.size() * 2), limit + 1);
      if (!hold.reach(room + body.read_ahead())) co_return HeldRead::NoRoom;
      out.resize(static_cast<std::size_t>(room));
    }
    std::size_t got = 0;
    const BodySource::Outcome outcome = co_await body.read_some(limit, out.data() + filled, out.size() - filled, got);
    if (outcome != BodySource::Outcome::Ok) co_return held_read(outcome);
    filled += got;
    if (filled > limit) co_return HeldRead::TooLarge;
    if (got == 0 && !body.complete()) co_return HeldRead::Failed;  // no progress: never spin
  }
  out.resize(filled);
  co_return HeldRead::Ok;
}

asio::awaitable<BodySource::Outcome> BodySource::discard(std::uint64_t limit) {
  std::string room(kDiscardRoom, '\0');
  while (!complete()) {
    std::size_t got = 0;
    const Outcome outcome = co_await read_some(limit, room.data(), room.size(), got);
    if (outcome != Outcome::Ok) co_return outcome;
    if (got == 0 && !complete()) co_return Outcome::Failed;  // no progress: never spin
  }
  co_return Outcome::Ok;
}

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
