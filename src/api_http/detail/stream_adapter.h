// Internal to the api_http module (Asio types): UpgradedStream over a
// concrete Beast stream. Included only by the .cpp files that instantiate
// it for their stream type.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "api_http/upgraded.h"

namespace quorvane::api_http::detail {

// Ends a connection at once, both ways; what fails here is of no interest.
template <class Stream>
void cut_connection(Stream& stream) {
  boost::system::error_code ignored;
  auto& socket = boost::beast::get_lowest_layer(stream).socket();
  socket.shutdown(boost::asio::socket_base::shutdown_both, ignored);
  socket.close(ignored);
}

// Closes the connection and drops what still waits to be sent to the peer:
// it sees a reset where the bytes stopped, never more of them.
template <class Stream>
void abort_connection(Stream& stream) {
  boost::system::error_code ignored;
  auto& socket = boost::beast::get_lowest_layer(stream).socket();
  socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

template <class Stream>
class StreamAdapter final : public UpgradedStream {
 public:
  explicit StreamAdapter(Stream&& stream) : stream_(std::move(stream)) {}

  boost::asio::any_io_executor get_executor() override { return stream_.get_executor(); }

  boost::asio::awaitable<ReadResult> read_some(boost::asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await stream_.async_read_some(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ReadResult{ec, n};
  }

  boost::asio::awaitable<ReadResult> write_some(std::span<const boost::asio::const_buffer> buffers) override {
    auto [ec, n] = co_await stream_.async_write_some(buffers, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ReadResult{ec, n};
  }

  std::optional<lib::TcpPeerProgress> peer_progress() override {
    return lib::tcp_peer_progress(boost::beast::get_lowest_layer(stream_).socket().native_handle());
  }

  void shutdown_send() override {
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(stream_).socket().shutdown(boost::asio::socket_base::shutdown_send, ignored);
  }

  void close() override { cut_connection(stream_); }

  void abort() override { abort_connection(stream_); }

  void expires_after(std::chrono::steady_clock::duration d) override {
    boost::beast::get_lowest_layer(stream_).expires_after(d);
  }
  void expires_never() override { boost::beast::get_lowest_layer(stream_).expires_never(); }

 private:
  Stream stream_;
};

}  // namespace quorvane::api_http::detail
