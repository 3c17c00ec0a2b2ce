/*
 * Watches a duplicate of a client socket for the peer leaving, and calls the gone callback when it
 * does. watch_client duplicates the descriptor so that closing the watch never closes the
 * connection's own. It then spawns run, which shares ownership with the returned pointer.
 * stop_watch marks the watch stopped and closes the duplicate, which ends the pending wait.
 */
#include "api_http/detail/client_watch.h"

#include <poll.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <fcntl.h>

namespace quorvane::api_http::detail {
namespace asio = boost::asio;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// While unread bytes wait on the socket, readiness says nothing about the
// peer leaving: it is looked at this often instead.
constexpr auto kRecheck = std::chrono::seconds(1);
}  // namespace

class ClientWatch {
 public:
  ClientWatch(const asio::any_io_executor& ex, int fd, std::function<void()> gone)
      : descriptor_(ex, fd), recheck_(ex), gone_(std::move(gone)) {}

  void stop() {
    stopped_ = true;
    boost::system::error_code ignored;
    descriptor_.close(ignored);
    recheck_.cancel();
  }

  static asio::awaitable<void> run(std::shared_ptr<ClientWatch> self) {
    while (!self->stopped_) {
      auto [ec] = co_await self->descriptor_.async_wait(asio::posix::descriptor_base::wait_read, kTuple);
      // stop() ends the wait with an error; checking stopped_ first keeps that from being taken as
      // the peer leaving.
      if (self->stopped_) co_return;
      if (!ec) {
        pollfd p{self->descriptor_.native_handle(), POLLRDHUP, 0};
        const int n = ::poll(&p, 1, 0);
        // Readable with no hang-up or error flag means only unread data: waiting kRecheck first
        // keeps a socket that stays readable from waking the loop at once again and again.
        if (n >= 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) {
          self->recheck_.expires_after(kRecheck);
          co_await self->recheck_.async_wait(kTuple);
          continue;
        }
      }
      // Reached on a wait error, a failed poll or any hang-up or error flag; gone runs at most
      // once because the loop ends here.
      self->stopped_ = true;
      if (self->gone_) self->gone_();
      co_return;
    }
  }

 private:
  asio::posix::stream_descriptor descriptor_;
  asio::steady_timer recheck_;
  std::function<void()> gone_;
  bool stopped_ = false;
};

std::shared_ptr<ClientWatch> watch_client(const asio::any_io_executor& ex, int fd, std::function<void()> gone) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return nullptr;
  std::shared_ptr<ClientWatch> watch;
  try {
    watch = std::make_shared<ClientWatch>(ex, own, std::move(gone));
  } catch (...) {
    ::close(own);
    return nullptr;
  }
  asio::co_spawn(ex, ClientWatch::run(watch), asio::detached);
  return watch;
}

void stop_watch(const std::shared_ptr<ClientWatch>& watch) {
  if (watch) watch->stop();
}

}  // namespace quorvane::api_http::detail
