// The plain API listener: one thread with its own single-threaded runtime,
// serving HTTP/1.1 on the configured address. Plain interface: no Asio here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "api_http/listener_closings.h"
#include "api_http/types.h"

namespace quorvane::api_http {

inline constexpr std::size_t kMaxOpenConnections = 4096;
inline constexpr std::size_t kMaxBlockingThreads = 512;
// Relay forwarders running at a time (further ones wait for a worker).
inline constexpr std::size_t kMaxRelayForwarders = kMaxOpenConnections;
// A request body must be complete this long after its head arrived.
inline constexpr std::chrono::milliseconds kBodyReadTimeout{30'000};
// A TLS client must complete its handshake within this time.
inline constexpr std::chrono::seconds kTlsHandshakeTimeout{30};
// A connection waiting for a request ends after this long: an HTTP/1.1
// request head must be complete this long after the connection began to
// wait for it, and an HTTP/2 connection with no request in flight for this
// long, or a request head still incomplete after it, is ended with GOAWAY.
inline constexpr std::chrono::milliseconds kIdleTimeout{30'000};
// A reply whose peer takes no byte of it for this long ends its connection;
// an HTTP/2 stream whose reply makes no progress for this long is reset.
inline constexpr std::chrono::milliseconds kWriteStallTimeout{30'000};
// After an HTTP/2 connection's session has ended (GOAWAY sent), the peer's
// last bytes are read and dropped so that the GOAWAY is not lost to a
// reset: at most this long, and no longer than the peer owes bytes.
inline constexpr std::chrono::milliseconds kCloseLinger{1'000};
// At a graceful stop, requests being answered get this long at most to have
// their answers written before the listener cuts its connections. The
// daemon's own end, which waits for its listeners a bounded time
// (ListenerClosings), usually comes first.
inline constexpr std::chrono::milliseconds kStopAnswerWait{30'000};
// The reply bytes one HTTP/2 connection may hold for its peer: bodies of its
// own replies not yet sent (constant bodies are shared and not counted). A
// connection past it is sent GOAWAY and closed.
inline constexpr std::size_t kMaxHeldReplyBytes = 32 * 1024 * 1024;

class TlsServerConfig;

struct ListenerOptions {
  // "ip:port" ("[v6]:port" for IPv6) is bound directly; any other
  // "host:port" is resolved and the addresses tried in order.
  std::string bind_addr = "127.0.0.1:7890";
  bool read_only = false;
  // The state root; the plain listener writes <state_dir>/quorvane/api.url
  // once bound. Empty: lib::state_dir().
  std::filesystem::path state_dir;
  // Whether the plain listener writes api.url (and api.listen) once bound:
  // not for a read-only copy beside a running daemon, whose clients find
  // that daemon by them.
  bool write_api_url = true;
  // The process-wide shutdown flag, polled every 200 ms. Must outlive the
  // listener thread. Null: the listener never stops by itself.
  const std::atomic<bool>* shutdown_requested = nullptr;
  ApiHooks hooks;
  // Open connections at most, WebSocket sessions included. A newcomer
  // beyond it takes the slot of the connection without a valid credential
  // that has held its slot longest (that one is closed); holders of a
  // share, peer or relay token keep at most half the slots, and when the
  // master token's holders fill the rest the oldest of them makes room; only
  // when the master token's holders hold every slot is the newcomer closed
  // at once (see ConnectionTable).
  std::size_t max_connections = kMaxOpenConnections;
  // Blocking workers (handler jobs) running at a time.
  std::size_t max_blocking_threads = kMaxBlockingThreads;
  // Relay forwarders running at a time (further ones wait for a worker).
  std::size_t max_relay_forwarders = kMaxRelayForwarders;
  // Time from a request head to the end of its body; a body still arriving
  // then ends the connection.
  std::chrono::milliseconds body_timeout = kBodyReadTimeout;
  // Set for the TLS listener: every connection starts with a handshake
  // under this configuration; no api.url is written.
  std::shared_ptr<const TlsServerConfig> tls;
  // A TLS client must complete its handshake within this time.
  std::chrono::milliseconds handshake_timeout = kTlsHandshakeTimeout;
  // Idle connections and incomplete request heads end after this time.
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  // A reply that makes no write progress for this time ends its connection
  // (its stream, on HTTP/2).
  std::chrono::milliseconds write_timeout = kWriteStallTimeout;
  // Reply bytes one HTTP/2 connection may hold for its peer.
  std::size_t max_held_reply_bytes = kMaxHeldReplyBytes;
  // At a graceful stop, the most time answers in flight get to be written.
  std::chrono::milliseconds stop_answer_wait = kStopAnswerWait;
  // Released once the listener has closed (its closing line logged and the
  // answers in flight at the stop written), or when the thread ends
  // otherwise (ListenerClosings). Null: nobody waits for it.
  std::shared_ptr<ListenerClosings::Ticket> closing_ticket;
};

// Thread body of the plain listener: binds, writes api.url (and api.listen,
// lib/listen_address.h), serves until the shutdown flag is seen, then closes
// the listener, lets the requests being answered have their answers
// written (within stop_answer_wait) and cuts every connection.
// A bind failure is logged ("API: failed to bind {}: {}") and the thread
// ends; nothing else of the daemon is affected. Never throws.
void api_listener_thread(ListenerOptions options);

// Thread body of the TLS listener (`options.tls` set): the same as the plain
// listener with its own log texts, a handshake first on every connection
// and HTTP/2 for clients that chose "h2" by ALPN.
void api_tls_listener_thread(ListenerOptions options);

// Starts api_listener_thread on a new thread.
std::thread start_api_listener(ListenerOptions options);

// The "api.url" content for the address and port the plain listener bound:
// "http://" + the bound address + ":" + port, the address in brackets for
// IPv6, and 127.0.0.1 for all interfaces (0.0.0.0, ::), where a listener
// answers on loopback too.
std::string api_url_text(std::string_view bound_ip, unsigned short port);

// Peer in 127.0.0.0/8 (its IPv4-mapped form ::ffff:127.x.y.z included), or
// exactly ::1.
bool is_loopback_peer(std::string_view ip_text);

}  // namespace quorvane::api_http
