// Internal to the api_http module (Asio types): the per-listener services,
// the protocol-neutral front end and the connection task. Only this module's
// .cpp files include it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api_http/answers_in_flight.h"
#include "api_http/blocking_pool.h"
#include "api_http/connection_table.h"
#include "api_http/detail/streamed_body.h"
#include "api_http/listener.h"
#include "api_http/refusal_drain.h"
#include "api_http/reply_credential.h"
#include "api_http/reply_budget.h"
#include "api_http/runtime_gate.h"
#include "api_http/session_lanes.h"
#include "api_http/stop_calls.h"
#include "api_http/tls_setup.h"
#include "api_http/types.h"

namespace quorvane::api_http::detail {

// What every connection of one listener shares; lives on the listener
// thread and outlives its io_context. Every thread that posts into that
// runtime is one of the pools below, which end before the runtime does
// (end_work_into_runtime), or goes through `gate`.
struct ListenerServices {
  ListenerServices(ApiHooks h, std::size_t max_blocking, std::size_t max_conns, std::chrono::milliseconds body_time,
                   std::size_t max_relay = kMaxRelayForwarders)
      : hooks(std::move(h)), pool(max_blocking), relay_pool(max_relay), connections(max_conns),
        body_timeout(body_time) {}
  ApiHooks hooks;
  BlockingPool pool;
  // Relay forwarders, apart from the handler jobs: a long relayed stream
  // holds its worker for the stream's life and must not starve the API.
  BlockingPool relay_pool;
  // The blocking work of the sessions that took connections over (a
  // viewer's replay and compression), apart from the handler jobs, in a
  // lane per credential.
  SessionLanes session_lanes;
  // The way into the runtime for every other thread.
  std::shared_ptr<RuntimeGate> gate = std::make_shared<RuntimeGate>();
  // The listener's open connections and its cap (listener thread only).
  ConnectionTable connections;
  // Time from a request head to the end of its body, for every protocol.
  std::chrono::milliseconds body_timeout;
  // Time a TLS client has to complete its handshake.
  std::chrono::milliseconds handshake_timeout = kTlsHandshakeTimeout;
  // Time a connection may wait for a request (and a request head take).
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  // Time a reply may go without write progress.
  std::chrono::milliseconds write_timeout = kWriteStallTimeout;
  // Longest time an ended HTTP/2 connection reads what its peer still sends.
  std::chrono::milliseconds close_linger = kCloseLinger;
  // Reply bytes one HTTP/2 connection may hold for its peer.
  std::size_t max_held_reply_bytes = kMaxHeldReplyBytes;
  // The budget all reply memory of the daemon shares (its own in tests).
  ReplyBudget* budget = &reply_budget();
  // A hand-back of memory after a burst waits to see the burst stay over
  // (listener thread only).
  bool memory_return_waiting = false;
  // Requests being answered (listener thread only): a graceful stop waits
  // for their answers before it cuts the connections.
  AnswersInFlight answers;
  // What the graceful stop reaches at once (listener thread only): requests
  // waiting on their clients or on their turn, and HTTP/2 connections.
  StopCalls stops;
  // Relayed replies in progress (listener thread only); released at
  // shutdown so that no forwarder stays blocked on a full queue.
  std::vector<std::weak_ptr<StreamedBody>> relayed;

  void track_relayed(const std::shared_ptr<StreamedBody>& body);
  void release_relayed();
  // Once the runtime has stopped, before it is destroyed: every blocking
  // worker ends (a forwarder blocked on an unsent reply is released first;
  // running jobs finish, queued ones are dropped) and the gate closes. What
  // the workers posted waits on the stopped runtime and is destroyed with
  // it, unrun; no other thread reaches the runtime any more. Idempotent.
  void end_work_into_runtime();
};

// While it lives, the connection's slot (if any) knows how to cut the
// connection: through the stream of the task that holds it now.
class CutRegistration {
 public:
  CutRegistration(std::shared_ptr<ConnectionSlot> slot, std::function<void()> cut) : slot_(std::move(slot)) {
    if (slot_) slot_->set_cut(std::move(cut));
  }
  CutRegistration(const CutRegistration&) = delete;
  CutRegistration& operator=(const CutRegistration&) = delete;
  ~CutRegistration() {
    if (slot_) slot_->set_cut(nullptr);
  }
  // The connection is handed over to a session, which keeps its slot and
  // sets how to cut it: it is never cut from here again.
  void hand_to_session() {
    if (slot_) {
      slot_->set_cut(nullptr);
      slot_->hand_to_session();
    }
    slot_.reset();
  }

 private:
  std::shared_ptr<ConnectionSlot> slot_;
};

// The body of one request, read on demand by the front end.
class BodySource {
 public:
  // Stopped: the listener's graceful stop came before the whole body.
  enum class Outcome { Ok, TooLarge, Failed, Stopped };
  virtual ~BodySource() = default;
  // The body's length when the head declares it (or it is already read);
  // none while it is still unknown (a chunked body).
  virtual std::optional<std::uint64_t> declared_length() const = 0;
  // Reads the whole body into `out`, stopping as soon as it is known to
  // exceed `limit` bytes (TooLarge, nothing kept).
  virtual boost::asio::awaitable<Outcome> read_all(std::uint64_t limit, std::string& out) = 0;
  // Reads the next bytes of the body into `room` (`size` bytes), filling it
  // unless the body ends first; `got` is how many came. TooLarge once the
  // body is known to exceed `limit` bytes in all. Either this or read_all
  // reads a body, never both.
  virtual boost::asio::awaitable<Outcome> read_some(std::uint64_t limit, char* room, std::size_t size,
                                                    std::size_t& got) = 0;
  // The whole body has been read.
  virtual bool complete() const = 0;
  // Reads the rest of the body and drops it, holding no more than a small
  // piece at a time (through read_some). TooLarge past `limit` bytes in all.
  boost::asio::awaitable<Outcome> discard(std::uint64_t limit);
  // The reader takes the body over under a reservation of its own in the
  // daemon's budget: what the connection holds of it from now on is covered
  // by that reservation, no longer counted by the connection. Until then a
  // connection that receives body bytes unasked counts them itself.
  virtual void keep() {}
  // The most the connection may hold of the body beyond what the reader
  // took, while the body is read piece by piece.
  virtual std::size_t read_ahead() const { return 0; }
  // The head's credential is known: what the connection holds of the body
  // before keep() counts under it from now on (it counted as a stranger's
  // while the head was judged).
  virtual void judged(CredentialClass credential) { (void)credential; }
  // `gone` runs once, on the connection's executor, when the client leaves
  // before the request is over (its HTTP/2 stream or its connection closed),
  // so that work done only for it can stop. Default: never.
  virtual void when_client_gone(std::function<void()> gone) { (void)gone; }
  // The credential the request was asked with is revoked while its body is
  // read or its answer made: the request ends at once, nothing more of its
  // body is read and its client hears nothing more of it (HTTP/1.1: the
  // connection is reset; HTTP/2: the stream). Called on the connection's
  // executor. Default: nothing.
  virtual void end_revoked() {}
  // Called once the request is whole. Waits until every request of the
  // same connection that may change something and became whole before this
  // one has been handed on (queued or refused) or has left; false when the
  // request is not to be handed on: the listener's stop came first, or its
  // client left meanwhile. Default: no wait.
  virtual boost::asio::awaitable<bool> take_turn() { co_return true; }
  // The request has been handed on (or will not be): later ones need not
  // wait for it. Default: nothing.
  virtual void pass_turn() {}
  // What the handler calls, on its worker, once the request is queued or
  // refused, so that later ones go on while it waits for the outcome; safe
  // to call after the connection is gone. Empty: none is needed (requests
  // of the connection are handed on one at a time).
  virtual std::function<void()> turn_passer() { return {}; }
};

// The answer to a request the listener's graceful stop came before: 503
// with the daemon's stopping text (hooks.stopping_body, shared, never
// copied).
FrontReply stopping_reply(const ListenerServices& services);

// Once a burst of held memory is over (the budget's use has fallen to a
// small part of its peak, and is still low a moment later), the memory it
// freed goes back to the system, then and again when the blocking workers
// that built for it have ended. Cheap to call when nothing is due.
void return_memory_after_burst(ListenerServices& services, const boost::asio::any_io_executor& ex);

// The front end: answers WebSocket stream paths and relay traffic itself and
// hands every other request to the byte-level handler on the blocking pool.
// `asked` is the credential the request was asked with, as its reply's hold
// took it: a body read, or a read's answer made, only while it holds.
// Never fails.
boost::asio::awaitable<FrontReply> api_service(FrontRequest request, BodySource& body, ReplyCredential asked,
                                               const ApiConnContext& ctx, ListenerServices& services);

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Serves an established stream until the connection ends: HTTP/2 when
// `use_http2`, else HTTP/1.1 with upgrades. The task owns its stream; an
// upgrade gives it away to the upgrade's receiver.
template <class Stream>
boost::asio::awaitable<void> serve_api_connection(Stream stream, ApiConnContext ctx, bool use_http2,
                                                  ListenerServices& services);

extern template boost::asio::awaitable<void> serve_api_connection<boost::beast::tcp_stream>(
    boost::beast::tcp_stream, ApiConnContext, bool, ListenerServices&);
extern template boost::asio::awaitable<void> serve_api_connection<TlsStream>(TlsStream, ApiConnContext, bool,
                                                                             ListenerServices&);

// The HTTP/2 server over an established stream, until the connection ends.
// Every stream's request goes to api_service as a task of its own.
template <class Stream>
boost::asio::awaitable<void> serve_http2(Stream& stream, const ApiConnContext& ctx, ListenerServices& services);

extern template boost::asio::awaitable<void> serve_http2<boost::beast::tcp_stream>(boost::beast::tcp_stream&,
                                                                                   const ApiConnContext&,
                                                                                   ListenerServices&);
extern template boost::asio::awaitable<void> serve_http2<TlsStream>(TlsStream&, const ApiConnContext&,
                                                                    ListenerServices&);

// One TLS connection: the handshake (at most `handshake_timeout`), then
// HTTP/2 when ALPN chose "h2", else HTTP/1.1.
boost::asio::awaitable<void> serve_tls_connection(boost::asio::ip::tcp::socket socket,
                                                  std::shared_ptr<const TlsServerConfig> tls, ApiConnContext ctx,
                                                  ListenerServices& services);

}  // namespace quorvane::api_http::detail
