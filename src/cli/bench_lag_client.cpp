// The WebSocket client of bench-lag (Asio templates stay in this file). A
// read waits at most the read time-out, but a message that has started to
// arrive is never cut off: the read operation stays pending and the next
// read call goes on waiting for it.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include "cli/bench_lag.h"
#include "lib/tcp_no_delay.h"

namespace quorvane::cli {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The accepted schemes; which pair parse_ws_url takes depends on its tls argument.
constexpr std::string_view kWsScheme = "ws://";
constexpr std::string_view kHttpScheme = "http://";
constexpr std::string_view kWssScheme = "wss://";
constexpr std::string_view kHttpsScheme = "https://";
constexpr std::string_view kDefaultPort = "80";
constexpr std::string_view kDefaultTlsPort = "443";
// Counts redirects after the first attempt, so at most four connections are tried.
constexpr int kMaxRedirects = 3;
// Set on the TCP layer before connecting; it covers the TCP connect and the handshakes, and the
// plain stream lifts it once the upgrade succeeds.
constexpr std::chrono::seconds kConnectTimeout{10};
// How long close waits for the closing handshake before shutting the socket regardless.
constexpr std::chrono::milliseconds kCloseWait{500};
constexpr std::string_view kBadLocation = "redirect without a usable Location";
constexpr std::string_view kTooManyRedirects = "too many redirects";
// The stream's largest message is one output frame of a whole store (4 MiB)
// with its type byte; anything up to this is read.
constexpr std::size_t kMaxStreamMessage = 16 * 1024 * 1024;

// One parsed stream URL: host is the whole authority, port included, used for the handshake;
// connect_host is the bare name for DNS and TLS; target is the path and query.
struct WsUrl {
  std::string host;  // as written in the URL (brackets kept)
  std::string connect_host;
  std::string port;
  std::string target;
};

std::optional<WsUrl> parse_ws_url(std::string_view url, bool tls = false) {
  std::string_view default_port = kDefaultPort;
  if (!tls && url.starts_with(kWsScheme)) {
    url.remove_prefix(kWsScheme.size());
  } else if (!tls && url.starts_with(kHttpScheme)) {
    url.remove_prefix(kHttpScheme.size());
  } else if (tls && url.starts_with(kWssScheme)) {
    url.remove_prefix(kWssScheme.size());
    default_port = kDefaultTlsPort;
  } else if (tls && url.starts_with(kHttpsScheme)) {
    url.remove_prefix(kHttpsScheme.size());
    default_port = kDefaultTlsPort;
  } else {
    return std::nullopt;
  }
  // The authority ends at the first / or ?; when neither appears, the target is just /.
  const auto slash = url.find_first_of("/?");
  const std::string_view authority = url.substr(0, slash);
  WsUrl u;
  u.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (!u.target.empty() && u.target[0] == '?') u.target.insert(0, "/");
  u.host = std::string(authority);
  std::string_view host = authority, port = default_port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    // A bracketed host without a following :port keeps the default port.
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // Rejects an empty host and a trailing colon with no port after it.
  if (host.empty() || port.empty()) return std::nullopt;
  u.connect_host = std::string(host);
  u.port = std::string(port);
  return u;
}

// Connects `url` with `attempt` and follows up to kMaxRedirects redirects.
// `attempt(u, res, ec)` connects and upgrades one URL: a text it returns is
// the error at once; otherwise `ec` and `res` are the upgrade's outcome.
// Empty on success, else the error.
template <class Attempt>
std::string follow_redirects(std::string url, bool tls, Attempt&& attempt) {
  // hop 0 is the given URL, and hops 1 to kMaxRedirects follow redirects.
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    const auto u = parse_ws_url(url, tls);
    // Any URL parse_ws_url refuses, the first or one taken from Location, ends the loop with this
    // error.
    if (!u) return std::string(kBadLocation);
    websocket::response_type res;
    beast::error_code ec;
    // Text from attempt means a failure before the upgrade, such as resolving, connecting or TLS,
    // and is returned as is.
    if (auto failed = attempt(*u, res, ec)) return *failed;
    // An upgrade without error means the stream is connected.
    if (!ec) return {};
    const unsigned status = res.result_int();
    const auto location = res.find(beast::http::field::location);
    // A 3xx with Location restarts with that URL; it must be an absolute URL of an accepted
    // scheme, or the next hop ends with kBadLocation.
    if (status >= 300 && status < 400 && location != res.end()) {
      url = std::string(location->value());
      continue;
    }
    // A declined upgrade with a real HTTP status is reported by status and reason; any other error
    // is reported by its message.
    if (ec == websocket::error::upgrade_declined && status != 0) {
      return "HTTP error: " + std::to_string(status) + " " + std::string(res.reason());
    }
    return ec.message();
  }
  return std::string(kTooManyRedirects);
}

class BeastLagStream final : public LagStream {
 public:
  std::string connect(std::string url) {
    return follow_redirects(std::move(url), false,
                            [this](const WsUrl& u, websocket::response_type& res, beast::error_code& ec) {
                              // A fresh stream for each hop replaces any stream left from a
                              // redirected attempt.
                              ws_.emplace(ioc_);
                              // Raises the incoming message size limit to kMaxStreamMessage.
                              ws_->read_message_max(kMaxStreamMessage);
                              tcp::resolver resolver(ioc_);
                              const auto addrs = resolver.resolve(u.connect_host, u.port, ec);
                              if (ec) return std::optional<std::string>(ec.message());
                              // The lowest layer is the TCP stream; it carries the connect
                              // time-out and gets TCP no-delay set, with that call's result
                              // ignored.
                              auto& lower = beast::get_lowest_layer(*ws_);
                              lower.expires_after(kConnectTimeout);
                              lower.connect(addrs, ec);
                              if (ec) return std::optional<std::string>(ec.message());
                              (void)lib::set_tcp_no_delay(lower.socket().native_handle());
                              ws_->handshake(res, u.host, u.target, ec);
                              if (!ec) {
                                // A tcp_stream expiry applies to every later operation, so it is
                                // lifted here to leave idle reads unbounded.
                                lower.expires_never();
                                // Frames written from here on are binary.
                                ws_->binary(true);
                              }
                              // An empty optional leaves the verdict to ec and res, which
                              // follow_redirects inspects.
                              return std::optional<std::string>();
                            });
  }

  Read read(std::vector<std::uint8_t>& message, bool& binary) override {
    // A new async_read starts only when none is outstanding; its handler sets read_done_ and
    // read_ec_.
    if (!read_pending_) {
      read_pending_ = true;
      read_done_ = false;
      ws_->async_read(buffer_, [this](beast::error_code ec, std::size_t) {
        read_done_ = true;
        read_ec_ = ec;
      });
    }
    const auto deadline = std::chrono::steady_clock::now() + kLagReadTimeout;
    while (!read_done_) {
      // A context that ran out of work reports stopped and would return at once, so it is
      // restarted before running again.
      if (ioc_.stopped()) ioc_.restart();
      // The wait ends when no handler ran and the deadline has passed; a return of zero before the
      // deadline loops again.
      if (ioc_.run_one_until(deadline) == 0 && std::chrono::steady_clock::now() >= deadline) break;
    }
    if (!read_done_) return Read::TimedOut;
    read_pending_ = false;
    // After a failure the flags are cleared, so the next call starts a new read.
    if (read_ec_) return Read::Failed;
    binary = ws_->got_binary();
    const auto data = buffer_.data();
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    // The message is copied out and the buffer emptied, so the next read starts clean.
    message.assign(p, p + data.size());
    buffer_.consume(buffer_.size());
    return Read::Message;
  }

  // Blocks until the write handler runs. run_one may complete a pending read instead, whose
  // handler only records the result for the next read call.
  bool send(const std::vector<std::uint8_t>& message) override {
    bool done = false;
    beast::error_code result;
    ws_->async_write(asio::buffer(message), [&](beast::error_code ec, std::size_t) {
      done = true;
      result = ec;
    });
    while (!done) {
      if (ioc_.stopped()) ioc_.restart();
      if (ioc_.run_one() == 0) break;
    }
    // done is checked because a context that runs dry without calling the handler counts as a
    // failed send.
    return done && !result;
  }

  // Waits up to kCloseWait for the close handshake, then closes the socket whatever the outcome.
  void close() override {
    bool done = false;
    ws_->async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
    const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
    while (!done) {
      if (ioc_.stopped()) ioc_.restart();
      if (ioc_.run_one_until(deadline) == 0 && std::chrono::steady_clock::now() >= deadline) break;
    }
    beast::error_code ignored;
    // Errors from closing the socket are discarded.
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }

 private:
  // Drives every operation of ws_, only while one of this class's methods is running it.
  asio::io_context ioc_;
  // Optional so that each connect hop can build a fresh stream in place.
  std::optional<websocket::stream<beast::tcp_stream>> ws_;
  // Holds the message being read across read calls until it completes.
  beast::flat_buffer buffer_;
  bool read_pending_ = false;
  bool read_done_ = false;
  // The outcome of the last read that completed.
  beast::error_code read_ec_;
};

// Connects a wss:// stream URL (TCP, TLS checked against the system's
// certificate authorities and the host name, then the upgrade, following
// wss:// redirects) and closes it again. Empty on success, else the error.
std::string connect_tls_once(std::string url) {
  // A context and TLS settings of its own, living only for this one check.
  asio::io_context ioc;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  // Peers are checked against the system's default certificate paths.
  tls.set_default_verify_paths();
  tls.set_verify_mode(asio::ssl::verify_peer);
  return follow_redirects(std::move(url), true,
                          [&](const WsUrl& u, websocket::response_type& res, beast::error_code& ec) {
                            // A fresh stream for each hop, destroyed when the lambda returns.
                            websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, tls);
                            tcp::resolver resolver(ioc);
                            const auto addrs = resolver.resolve(u.connect_host, u.port, ec);
                            if (ec) return std::optional<std::string>(ec.message());
                            auto& lower = beast::get_lowest_layer(ws);
                            lower.expires_after(kConnectTimeout);
                            lower.connect(addrs, ec);
                            if (ec) return std::optional<std::string>(ec.message());
                            (void)lib::set_tcp_no_delay(lower.socket().native_handle());
                            auto& tls_stream = ws.next_layer();
                            // Sets the server name for TLS before the handshake; a zero return
                            // from OpenSSL means it could not be set.
                            if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), u.connect_host.c_str())) {
                              return std::optional<std::string>("TLS: cannot set the server name");
                            }
                            // The certificate must also match connect_host, not just chain to a
                            // known authority.
                            tls_stream.set_verify_callback(asio::ssl::host_name_verification(u.connect_host));
                            tls_stream.handshake(asio::ssl::stream_base::client, ec);
                            if (ec) return std::optional<std::string>(ec.message());
                            ws.handshake(res, u.host, u.target, ec);
                            if (!ec) {
                              beast::error_code ignored;
                              // The upgrade worked, so the stream is closed at once and any close
                              // error is ignored.
                              ws.close(websocket::close_code::normal, ignored);
                            }
                            return std::optional<std::string>();
                          });
}

}  // namespace

// Exceptions thrown by Asio or Beast become the error text, so the caller only ever gets a string.
std::string connect_tls_lag_stream(const std::string& url) {
  try {
    return connect_tls_once(url);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// On any failure the partly built stream is destroyed and null is returned with error set; on
// success error is empty.
std::unique_ptr<LagStream> connect_lag_stream(const std::string& url, std::string& error) {
  try {
    auto s = std::make_unique<BeastLagStream>();
    error = s->connect(url);
    if (!error.empty()) return nullptr;
    return s;
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
}

}  // namespace quorvane::cli
