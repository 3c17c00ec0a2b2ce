// One connection of the TLS listener: the handshake with the listener's
// configuration, then HTTP/2 or HTTP/1.1 as ALPN agreed.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "api_http/detail/server.h"
#include "api_http/detail/stream_adapter.h"
#include "api_http/listener.h"
#include "api_http/log_bridge.h"

namespace quorvane::api_http::detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace {

constexpr std::string_view kHandshakeEof = "tls handshake eof";

std::string handshake_error_text(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return std::string(kHandshakeEof);
  return ec.message();
}

}  // namespace

asio::awaitable<void> serve_tls_connection(asio::ip::tcp::socket socket, std::shared_ptr<const TlsServerConfig> tls,
                                           ApiConnContext ctx, ListenerServices& services) {
  std::optional<TlsStream> stream;
  try {
    // The Asio context wrapper takes one reference of its own to the shared
    // configuration; the connection's SSL object keeps another.
    SSL_CTX_up_ref(tls->native());
    asio::ssl::context context(tls->native());
    stream.emplace(beast::tcp_stream(std::move(socket)), context);
  } catch (const std::exception& e) {
    api_log(LogLevel::Debug, fmt::format("API/TLS: handshake failed: {}", e.what()));
    co_return;
  }
  auto& lowest = beast::get_lowest_layer(*stream);
  boost::system::error_code ec;
  {
    // A newcomer at the listener's cap may need this connection's slot
    // during its handshake too.
    CutRegistration cut(ctx.slot, [&stream] { cut_connection(*stream); });
    // A client that never completes its handshake is dropped after this long.
    lowest.expires_after(services.handshake_timeout);
    auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::server,
                                                  asio::as_tuple(asio::use_awaitable));
    ec = hec;
    lowest.expires_never();
  }
  if (ec) {
    api_log(LogLevel::Debug, fmt::format("API/TLS: handshake failed: {}", handshake_error_text(ec)));
    co_return;
  }
  const unsigned char* proto = nullptr;
  unsigned int proto_len = 0;
  SSL_get0_alpn_selected(stream->native_handle(), &proto, &proto_len);
  const bool use_http2 =
      proto != nullptr && std::string_view(reinterpret_cast<const char*>(proto), proto_len) == kAlpnH2;
  co_await serve_api_connection(std::move(*stream), std::move(ctx), use_http2, services);
}

}  // namespace quorvane::api_http::detail
