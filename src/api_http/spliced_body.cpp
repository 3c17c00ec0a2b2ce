#include "api_http/detail/spliced_body.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "api_http/detail/pipe_wait.h"
#include "api_http/detail/revocation_watch.h"

namespace quorvane::api_http::detail {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace {

// The most one call moves: the size the folder worker asks of its pipe.
constexpr std::size_t kSplicePieceBytes = 1024 * 1024;

// Until the socket takes bytes again, `stall` at most; false when it took
// nothing in time, or the wait ended otherwise (the connection was closed).
asio::awaitable<bool> writable(tcp::socket& socket, asio::steady_timer& timer, std::chrono::milliseconds stall) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  timer.expires_after(stall);
  // Named, not a temporary: g++ 12 destroys temporaries of a co_await
  // expression twice.
  auto either = socket.async_wait(tcp::socket::wait_write, tuple) || timer.async_wait(tuple);
  const auto which = co_await std::move(either);
  co_return which.index() == 0 && !std::get<0>(std::get<0>(which));
}

// Bytes waiting in the pipe `fd` (0 when none, or it cannot be told).
std::size_t pipe_holds(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace

asio::awaitable<SplicedReply> splice_file_reply(boost::beast::tcp_stream& stream, std::string_view head,
                                                const lib::FileBody& body, std::chrono::milliseconds stall,
                                                ReplyHolder* holder, ReplyCredential* credential) {
  tcp::socket& socket = stream.socket();
  asio::steady_timer timer(stream.get_executor());
  boost::system::error_code ec;
  socket.native_non_blocking(true, ec);
  if (ec) co_return SplicedReply::Failed;
  const int source = body.fd.get();
  // The head waits in the socket for the body bytes behind it only when
  // they are there to be sent at once.
  const int more = body.length > 0 && pipe_holds(source) > 0 ? MSG_MORE : 0;
  while (!head.empty()) {
    // The connection may have been closed (cut) while this waited.
    if (!socket.is_open() || !may_send(stream, credential)) co_return SplicedReply::Failed;
    const ssize_t n = ::send(socket.native_handle(), head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT | more);
    if (n > 0) {
      head.remove_prefix(static_cast<std::size_t>(n));
      if (holder) holder->progress();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && co_await writable(socket, timer, stall)) continue;
    co_return SplicedReply::Failed;
  }
  // Made at the first wait: a source that always has bytes needs none.
  std::optional<PipeWait> source_wait;
  std::uint64_t sent = 0;
  while (sent < body.length) {
    if (!socket.is_open() || !may_send(stream, credential)) co_return SplicedReply::Failed;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kSplicePieceBytes, body.length - sent));
    const ssize_t n =
        ::splice(source, nullptr, socket.native_handle(), nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      sent += static_cast<std::uint64_t>(n);
      if (holder) holder->progress();
      continue;
    }
    // The source ended before its announced length.
    if (n == 0) co_return SplicedReply::Failed;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // Either side may be the one that is not ready: an empty pipe waits
      // for its writer, a full socket for its peer.
      if (pipe_holds(source) == 0) {
        if (!source_wait) source_wait.emplace(stream.get_executor(), source);
        if (!co_await source_wait->readable(body.stall)) co_return SplicedReply::Failed;
      } else if (!co_await writable(socket, timer, stall)) {
        co_return SplicedReply::Failed;
      }
      continue;
    }
    if (sent == 0 && (err == EINVAL || err == ENOSYS)) co_return SplicedReply::Copy;
    co_return SplicedReply::Failed;
  }
  co_return SplicedReply::Sent;
}

}  // namespace quorvane::api_http::detail
