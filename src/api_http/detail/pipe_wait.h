// Waiting on a reply body's pipe (lib::FileBody) on the listener's own
// runtime: never a blocking read, and never longer than the body's stall.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace quorvane::api_http::detail {

class PipeWait {
 public:
  // Waits on `fd` (not owned; a copy of the descriptor is waited on).
  PipeWait(const boost::asio::any_io_executor& ex, int fd) : pipe_(ex), timer_(ex) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return;
    boost::system::error_code ec;
    pipe_.assign(copy, ec);
    if (ec) ::close(copy);
  }
  PipeWait(const PipeWait&) = delete;
  PipeWait& operator=(const PipeWait&) = delete;

  // Until the pipe has bytes (or its writer is gone), `stall` at most;
  // false when it gave nothing in time, the wait was cancelled, or the pipe
  // cannot be waited on.
  boost::asio::awaitable<bool> readable(std::chrono::milliseconds stall) {
    using namespace boost::asio::experimental::awaitable_operators;
    namespace asio = boost::asio;
    if (!pipe_.is_open()) co_return false;
    timer_.expires_after(stall);
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    // Named, not a temporary: g++ 12 destroys temporaries of a co_await
    // expression twice.
    auto either = pipe_.async_wait(asio::posix::descriptor_base::wait_read, tuple) || timer_.async_wait(tuple);
    const auto which = co_await std::move(either);
    co_return which.index() == 0 && !std::get<0>(std::get<0>(which));
  }

  // Ends a wait under way (it gives false).
  void cancel() {
    boost::system::error_code ignored;
    pipe_.cancel(ignored);
    timer_.cancel();
  }

 private:
  boost::asio::posix::stream_descriptor pipe_;
  boost::asio::steady_timer timer_;
};

}  // namespace quorvane::api_http::detail
