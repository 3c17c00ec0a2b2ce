// What every request body offers beside reading it: dropping the rest of it.
#include "api_http/detail/server.h"

namespace quorvane::api_http::detail {
namespace asio = boost::asio;
namespace {

// A body read to be dropped goes through a room this large.
constexpr std::size_t kDiscardRoom = 16 * 1024;

}  // namespace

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

}  // namespace quorvane::api_http::detail
