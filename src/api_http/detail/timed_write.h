// Writing a reply under a progress deadline: a peer that takes no byte for
// the given time loses its connection, however large the reply and however
// long a peer that does read takes over it.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <chrono>

#include "api_http/reply_budget.h"

namespace quorvane::api_http::detail {

// Writes every byte of `buffers`. Each piece the peer takes renews the
// deadline; when none is taken for `stall`, the stream's timeout closes the
// connection and the write fails. The write deadline is lifted at the end.
// The caller keeps the buffers alive until the write ends. Each piece taken
// is also progress for `holder`, when given, so that a reply read steadily
// is never taken for one without progress however long it is.
template <class Stream, class Buffers>
boost::asio::awaitable<boost::beast::error_code> write_progressing(Stream& stream, const Buffers& buffers,
                                                                   std::chrono::milliseconds stall,
                                                                   ReplyHolder* holder = nullptr) {
  auto& lowest = boost::beast::get_lowest_layer(stream);
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  boost::beast::error_code result;
  while (boost::beast::buffer_bytes(rest) > 0) {
    lowest.expires_after(stall);
    auto [ec, n] = co_await stream.async_write_some(rest, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) {
      result = ec;
      break;
    }
    rest.consume(n);
    if (holder && n > 0) holder->progress();
  }
  lowest.expires_never();
  co_return result;
}

}  // namespace quorvane::api_http::detail
