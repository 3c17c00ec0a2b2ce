// Request body bytes held for a request, counted against the daemon's
// budget under the credential it presented.
#include "api_http/detail/body_hold.h"

#include <algorithm>

namespace quorvane::api_http::detail {
namespace asio = boost::asio;
namespace {

// A body of unknown length is read in pieces of at least this size, its
// room (and reservation) doubling as it grows.
constexpr std::size_t kFirstBodyRoom = 64 * 1024;

HeldRead held_read(BodySource::Outcome outcome) {
  switch (outcome) {
    case BodySource::Outcome::Ok: return HeldRead::Ok;
    case BodySource::Outcome::TooLarge: return HeldRead::TooLarge;
    case BodySource::Outcome::Stopped: return HeldRead::Stopped;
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
  std::size_t filled = 0;
  bool kept = false;
  while (!body.complete()) {
    if (filled == out.size()) {
      const std::uint64_t room = std::min<std::uint64_t>(std::max(kFirstBodyRoom, out.size() * 2), limit + 1);
      if (!hold.reach(room + body.read_ahead())) co_return HeldRead::NoRoom;
      out.resize(static_cast<std::size_t>(room));
    }
    // Taken over once the hold covers what the connection reads ahead.
    if (!kept) {
      body.keep();
      kept = true;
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

}  // namespace quorvane::api_http::detail
