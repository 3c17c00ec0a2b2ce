// The plain API listener thread: its runtime, bind, api.url and api.listen,
// accept loop and shutdown watcher.
#include "api_http/listener.h"

#include <fmt/format.h>

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "api_http/detail/server.h"
#include "api_http/log_bridge.h"
#include "api_http/raw_format.h"
#include "lib/durable_write.h"
#include "lib/listen_address.h"
#include "lib/paths.h"
#include "lib/tcp_no_delay.h"

namespace quorvane::api_http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
namespace {

constexpr auto kShutdownPoll = std::chrono::milliseconds(200);
constexpr auto kAcceptBackoff = std::chrono::milliseconds(10);
constexpr int kBacklog = 128;
constexpr std::string_view kApiUrlFile = "api.url";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kInvalidPort = "invalid port value";
// A connection given up on because of a fault of ours (an exception from
// one of its handlers, or its task could not be started).
constexpr std::string_view kConnectionFailed = "API: connection dropped: ";

std::optional<unsigned short> parse_port(std::string_view text) {
  const auto v = parse_unsigned(text, 16);
  if (!v) return std::nullopt;
  return static_cast<unsigned short>(*v);
}

// Opens the listening socket close-on-exec from the start, so that no
// program the daemon starts meanwhile inherits it.
void open_cloexec(tcp::acceptor& acceptor, const tcp& protocol, beast::error_code& ec) {
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec.assign(errno, asio::error::get_system_category());
    return;
  }
  acceptor.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

// Accepts one connection with accept4(SOCK_CLOEXEC): Asio's own accept
// leaves the descriptor inheritable until it could be marked. The
// connection sends without waiting on its peer's acknowledgements. The acceptor
// is non-blocking; a wake-up without a connection waiting tries again.
asio::awaitable<std::pair<beast::error_code, tcp::socket>> accept_cloexec(tcp::acceptor& acceptor) {
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    auto [wec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
    if (wec) co_return std::pair{wec, tcp::socket(ex)};
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) continue;
      co_return std::pair{beast::error_code(err, asio::error::get_system_category()), tcp::socket(ex)};
    }
    // Answers go out as they are written (a connection that cannot be set
    // so is still served, only slower to answer).
    (void)lib::set_tcp_no_delay(fd);
    tcp::socket socket(ex);
    beast::error_code ec;
    socket.assign(acceptor.local_endpoint(ec).protocol(), fd, ec);
    if (ec) ::close(fd);
    co_return std::pair{ec, std::move(socket)};
  }
}

// Binds and listens on the first address that works. Returns the error of
// the last attempt when none does.
std::string bind_listener(tcp::acceptor& acceptor, std::string_view addr_text) {
  std::vector<tcp::endpoint> candidates;
  if (const auto split = lib::split_host_port(addr_text)) {
    const std::string host(split->host);
    const std::string port(split->port);
    // The port is a decimal number 0-65535 in every form: the resolver would
    // take a wider number modulo 65536 and an empty one as 0.
    const auto port_num = parse_port(port);
    if (!port_num) return std::string(kInvalidPort);
    beast::error_code ec;
    const auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(ip, *port_num);
    } else {
      tcp::resolver resolver(acceptor.get_executor());
      auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
      if (ec) return ec.message();
      for (const auto& r : results) candidates.push_back(r.endpoint());
    }
  } else {
    return "invalid socket address";
  }
  if (candidates.empty()) return "could not resolve to any address";
  std::string last_error;
  for (const auto& ep : candidates) {
    beast::error_code ec;
    if (acceptor.is_open()) acceptor.close(ec);
    open_cloexec(acceptor, ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(kBacklog, ec);
    if (!ec) acceptor.non_blocking(true, ec);
    if (!ec) return {};
    last_error = ec.message();
    beast::error_code ignored;
    acceptor.close(ignored);
  }
  return last_error;
}

// Writes <state>/quorvane/api.url, and api.listen beside it, each through a
// temporary file renamed onto it, so a client reading them sees the old
// address or the new one, never an empty or partial file; every failure is
// ignored. api.listen goes first: a client that sees the new api.url finds
// the address it belongs to.
void write_api_url(const std::filesystem::path& state_dir, const tcp::endpoint& bound) {
  const auto dir = (state_dir.empty() ? lib::state_dir() : state_dir) / lib::kProductDirName;
  if (!lib::create_dirs(dir)) return;
  const std::string ip = bound.address().to_string();
  (void)lib::write_file_durable(dir / lib::kListenAddressFile, lib::listen_address_text(ip, bound.port()));
  (void)lib::write_file_durable(dir / kApiUrlFile, api_url_text(ip, bound.port()));
}

// "API" for the plain listener, "API/TLS" for the TLS one.
std::string_view log_prefix(const ListenerOptions& opts) { return opts.tls ? "API/TLS" : "API"; }

bool is_resource_exhaustion(const beast::error_code& ec) {
  const int v = ec.value();
  return ec.category() == asio::error::get_system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}

// Frees the connection's slot when its task ends (or is dropped at
// shutdown), unless a session took the connection over with its slot.
struct SlotRelease {
  std::shared_ptr<ConnectionSlot> slot;
  ~SlotRelease() {
    if (slot) slot->connection_ended();
  }
};

asio::awaitable<void> serve_connection(tcp::socket socket, ApiConnContext ctx,
                                       std::shared_ptr<const TlsServerConfig> tls,
                                       detail::ListenerServices& services) {
  SlotRelease release{ctx.slot};
  if (tls) {
    co_await detail::serve_tls_connection(std::move(socket), std::move(tls), std::move(ctx), services);
    co_return;
  }
  // Named, not a temporary: g++ 12 destroys temporaries of a co_await
  // expression twice.
  beast::tcp_stream stream(std::move(socket));
  co_await detail::serve_api_connection(std::move(stream), std::move(ctx), false, services);
}

// Starts the task of one accepted connection. At the listener's cap the
// connection without a valid credential that has held its slot longest is
// closed to make room (else the oldest holder of a share, peer or relay
// token); when the master token's holders hold every slot, the newcomer is
// closed instead. Throws only when the task cannot be made.
void start_connection(tcp::socket socket, const ListenerOptions& opts, detail::ListenerServices& services,
                      const asio::any_io_executor& ex) {
  ConnectionTable::Admission admission = services.connections.admit();
  if (!admission.slot) {
    api_log_repeated(opts.tls ? "tls-cap-refusal" : "cap-refusal",
                     fmt::format("{}: new connection closed: the master token's connections hold all {} slots of "
                                 "the listener",
                                 log_prefix(opts), services.connections.cap()));
    beast::error_code ignored;
    socket.close(ignored);
    return;
  }
  if (admission.evicted_other && admission.evicted_standing == CredentialClass::None) {
    api_log_repeated(opts.tls ? "tls-cap-eviction" : "cap-eviction",
                     fmt::format("{}: connection without a credential closed to make room: the listener is at its "
                                 "cap of {} connections",
                                 log_prefix(opts), services.connections.cap()));
  } else if (admission.evicted_other) {
    api_log_repeated(opts.tls ? "tls-cap-share-eviction" : "cap-share-eviction",
                     fmt::format("{}: connection with a share, peer or relay token closed to make room: the master "
                                 "token's connections fill the rest of the listener's cap of {} connections",
                                 log_prefix(opts), services.connections.cap()));
  }
  ApiConnContext ctx;
  ctx.read_only = opts.read_only;
  beast::error_code pec;
  const auto peer = socket.remote_endpoint(pec);
  ctx.peer_is_loopback = !pec && is_loopback_peer(peer.address().to_string());
  ctx.slot = admission.slot;
  // Numbers are never reused in the process, across both listeners.
  static std::atomic<std::uint64_t> next_connection{1};
  ctx.connection = next_connection.fetch_add(1);
  try {
    asio::co_spawn(ex, serve_connection(std::move(socket), std::move(ctx), opts.tls, services), asio::detached);
  } catch (...) {
    // The task never started, so its slot was never taken over.
    admission.slot->leave();
    throw;
  }
}

// Accepts until the listener closes. Nothing one connection does ends it:
// a failure to start a connection's task drops that connection, is logged
// and the loop goes on after a moment.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, const ListenerOptions& opts,
                                  detail::ListenerServices& services) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer backoff(ex);
  while (acceptor.is_open()) {
    bool pause = false;
    try {
      auto [ec, socket] = co_await accept_cloexec(acceptor);
      if (!acceptor.is_open()) co_return;
      if (ec) {
        // A descriptor shortage repeats at once: wait a moment instead of
        // spinning; every other accept error is dropped.
        pause = is_resource_exhaustion(ec);
      } else {
        start_connection(std::move(socket), opts, services, ex);
      }
    } catch (const std::exception& e) {
      api_log(LogLevel::Warn, fmt::format("{}{}", kConnectionFailed, e.what()));
      pause = true;
    }
    if (pause) {
      backoff.expires_after(kAcceptBackoff);
      co_await backoff.async_wait(kTuple);
    }
  }
}

// Once the shutdown flag is set: logs the closing line and closes the
// listening socket, then waits until the answers being written at the stop
// are out (within the options' bound) before the runtime stops and cuts
// every connection still open.
asio::awaitable<void> shutdown_watcher(tcp::acceptor& acceptor, const ListenerOptions& opts,
                                       detail::ListenerServices& services, asio::io_context& ioc) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!(opts.shutdown_requested && opts.shutdown_requested->load())) {
    timer.expires_after(kShutdownPoll);
    co_await timer.async_wait(kTuple);
  }
  api_log(LogLevel::Info, fmt::format("{}: SIGTERM received, closing :{} listener", log_prefix(opts), opts.bind_addr));
  beast::error_code ignored;
  acceptor.close(ignored);
  timer.expires_after(opts.stop_answer_wait);
  services.answers.stop(nullptr);
  // What waits on a client or a turn is answered now, HTTP/2 connections
  // are sent GOAWAY, and no forwarder is waited for: every request still
  // open gets its one answer before the connections are cut.
  services.stops.stop();
  services.release_relayed();
  // Watched only now: the stop itself holds what is still to be written
  // (an HTTP/2 connection's GOAWAY and its close), on an idle listener too.
  services.answers.stop([&timer] { timer.cancel(); });
  if (services.answers.held() > 0) co_await timer.async_wait(kTuple);
  if (const std::size_t left = services.answers.held(); left > 0) {
    api_log(LogLevel::Warn, fmt::format("{}: {} answers were still being written {} ms after the stop; their "
                                        "connections are cut",
                                        log_prefix(opts), left, opts.stop_answer_wait.count()));
  }
  // Nothing waits on the timer any more.
  services.answers.stop(nullptr);
  if (opts.closing_ticket) opts.closing_ticket->release();
  ioc.stop();
}

// Runs the listener's runtime until it is stopped. An exception out of a
// handler unwinds only the operation that threw (and with it the connection
// task waiting on it); it is logged and the runtime goes on serving the
// accept loop and every other connection.
void run_until_stopped(asio::io_context& ioc) {
  while (!ioc.stopped()) {
    try {
      ioc.run();
    } catch (const std::exception& e) {
      api_log(LogLevel::Warn, fmt::format("{}{}", kConnectionFailed, e.what()));
    } catch (...) {
      api_log(LogLevel::Warn, fmt::format("{}{}", kConnectionFailed, "unknown error"));
    }
  }
}

void run_listener(ListenerOptions& opts) {
  detail::ListenerServices services(opts.hooks, opts.max_blocking_threads, opts.max_connections, opts.body_timeout,
                                    opts.max_relay_forwarders);
  services.handshake_timeout = opts.handshake_timeout;
  services.idle_timeout = opts.idle_timeout;
  services.write_timeout = opts.write_timeout;
  services.max_held_reply_bytes = opts.max_held_reply_bytes;
  services.connections.set_watch(CredentialWatch{opts.hooks.credential_epoch, opts.hooks.live_tokens});
  std::optional<asio::io_context> ioc;
  try {
    ioc.emplace(1);
  } catch (const std::exception& e) {
    api_log(LogLevel::Error, fmt::format("{}: failed to build the asynchronous runtime: {}", log_prefix(opts), e.what()));
    return;
  }
  // However this function ends, the pools' workers and every other thread
  // that posts into the runtime are done with it before it goes: a worker
  // finishing a job hands its result to the runtime's scheduler, and one
  // that outlived the runtime would write into freed memory.
  struct EndWorkFirst {
    detail::ListenerServices& services;
    std::optional<asio::io_context>& ioc;
    ~EndWorkFirst() {
      services.end_work_into_runtime();
      // The runtime goes, cutting every connection still open; the
      // completions the workers left on it are destroyed unrun.
      ioc.reset();
    }
  } end_work_first{services, ioc};
  {
    tcp::acceptor acceptor(*ioc);
    const std::string bind_error = bind_listener(acceptor, opts.bind_addr);
    if (!bind_error.empty()) {
      api_log(LogLevel::Error, fmt::format("API: failed to bind {}: {}", opts.bind_addr, bind_error));
      return;
    }
    if (opts.tls) {
      api_log(LogLevel::Info, fmt::format("API: TLS listening on {} (HTTP/2 + HTTP/1.1 via ALPN)", opts.bind_addr));
    } else {
      api_log(LogLevel::Info, fmt::format("API: listening on {} (HTTP/1.1)", opts.bind_addr));
      beast::error_code lec;
      const auto local = acceptor.local_endpoint(lec);
      if (!lec && opts.write_api_url) write_api_url(opts.state_dir, local);
    }

    asio::co_spawn(*ioc, shutdown_watcher(acceptor, opts, services, *ioc), asio::detached);
    asio::co_spawn(*ioc, accept_loop(acceptor, opts, services), asio::detached);
    run_until_stopped(*ioc);
  }
}

}  // namespace

std::string api_url_text(std::string_view bound_ip, unsigned short port) { return lib::local_api_url(bound_ip, port); }

bool is_loopback_peer(std::string_view ip_text) {
  beast::error_code ec;
  const auto addr = asio::ip::make_address(std::string(ip_text), ec);
  if (ec) return false;
  if (addr.is_v4()) return addr.to_v4().to_bytes()[0] == 127;
  const auto v6 = addr.to_v6();
  // A listener on [::] takes IPv4 too: a client on 127.0.0.1 arrives as
  // ::ffff:127.0.0.1.
  if (v6.is_v4_mapped()) return v6.to_bytes()[12] == 127;
  return v6 == asio::ip::address_v6::loopback();
}

void api_listener_thread(ListenerOptions options) {
  try {
    run_listener(options);
  } catch (const std::exception& e) {
    api_log(LogLevel::Error, fmt::format("{}: listener stopped: {}", log_prefix(options), e.what()));
  } catch (...) {
    api_log(LogLevel::Error, fmt::format("{}: listener stopped", log_prefix(options)));
  }
}

void api_tls_listener_thread(ListenerOptions options) {
  if (!options.tls) {
    api_log(LogLevel::Error, "API/TLS: listener stopped: no TLS configuration");
    return;
  }
  api_listener_thread(std::move(options));
}

std::thread start_api_listener(ListenerOptions options) {
  return std::thread([opts = std::move(options)]() mutable { api_listener_thread(std::move(opts)); });
}

}  // namespace quorvane::api_http
