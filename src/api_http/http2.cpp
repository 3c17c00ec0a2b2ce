// The HTTP/2 server: an nghttp2 server session over an established stream
// (plain TCP for tests, TLS after ALPN chose "h2"). Every request is a task
// of its own on the listener's runtime that goes through the same front end
// as HTTP/1.1; replies go back through data providers that follow the
// peer's flow-control windows. This file is the framing glue: what request
// bodies hold is kept by the body ledger (h2_body_ledger.h), the clocks a
// peer is held to are read by the watchdog (h2_watchdog.h), and a refused
// body is drained by refusal_drain.h.
#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <utility>

#include "api_http/detail/pipe_wait.h"
#include "api_http/detail/server.h"
#include "api_http/detail/stream_adapter.h"
#include "api_http/h2_body_ledger.h"
#include "api_http/h2_watchdog.h"
#include "api_http/log_bridge.h"
#include "api_http/peer_mark.h"
#include "api_http/raw_format.h"
#include "api_http/relay_ingress.h"
#include "api_http/reply_budget.h"
#include "api_http/request_order.h"
#include "api_http/request_credential.h"
#include "api_http/detail/revocation_watch.h"
#include "api_http/response_head.h"
#include "lib/tcp_progress.h"
#include "lib/text.h"

namespace quorvane::api_http::detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::uint32_t kMaxConcurrentStreams = 200;
constexpr std::uint32_t kInitialWindowSize = 1048576;
constexpr std::uint32_t kMaxFrameSize = 16384;
constexpr std::uint32_t kMaxHeaderListSize = 16384;
// The per-field overhead counted against the header list size.
constexpr std::size_t kHeaderFieldOverhead = 32;
// One TLS record at most comes out of a read: a larger buffer would only
// add to what every connection, idle ones too, holds.
constexpr std::size_t kReadBytes = 16384;
// Output gathered from the session before one write.
constexpr std::size_t kWriteBatchBytes = 65536;
// A relayed reply keeps at most this many unsent bytes; its producer waits
// beyond it.
constexpr std::size_t kStreamedBacklogBytes = 65536;

// Wakes one coroutine waiting on a timer; safe when nobody waits.
struct Signal {
  explicit Signal(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool raised = false;
  void raise() {
    raised = true;
    timer.cancel();
  }
  // Waits until raised (or `deadline`); clears the signal.
  asio::awaitable<void> wait(Clock::time_point deadline = Clock::time_point::max()) {
    if (!raised) {
      timer.expires_at(deadline);
      co_await timer.async_wait(kTuple);
    }
    raised = false;
  }
};

enum class ReplyKind { None, Bytes, Shared, Streamed, File };

// One request stream.
struct H2Stream {
  H2Stream(std::int32_t stream_id, const asio::any_io_executor& ex)
      : id(stream_id), opened(Clock::now()), body_signal(ex), turn_signal(ex), taken_signal(ex), file_signal(ex) {}

  std::int32_t id;
  FrontRequest request;
  std::string authority;
  std::size_t header_bytes = 0;
  Clock::time_point opened;  // its header block began
  bool started = false;      // the head is complete and the task was started
  // The credential class the stream is counted under, and what it holds of
  // the daemon's budget for being open.
  CredentialClass credential = CredentialClass::None;
  std::size_t cost = 0;
  // GET or HEAD: a client may send it again when its stream is refused
  // after the request was carried out.
  bool retry_safe = false;

  // The request body as it arrives (H2BodyLedger keeps its counts).
  H2StreamBody body;
  Signal body_signal;
  // The reply ended the stream on our side while the body still arrives:
  // the rest is read and dropped within the drain's bounds, then the stream
  // is reset.
  RefusalDrain drain;

  // The request is being answered, from its complete head until the last
  // frame of its answer is written (a graceful stop waits for it).
  AnswersInFlight::Hold answering;

  // A request that may change something is handed on in the order the
  // connection's requests became whole: it takes its place once its body
  // has ended (unless it passed its turn before), and leaves it once it is
  // queued or refused. Raised when its turn may have come.
  bool wants_turn = false;
  RequestOrder::Turn turn;
  Signal turn_signal;
  // Later requests need not wait for this one, and it takes no place once
  // its body ends.
  void pass_turn() {
    wants_turn = false;
    turn.release();
  }

  bool closed = false;
  // Reset because the request's credential was revoked before its answer:
  // nothing more of its body is read, and its answer is dropped.
  bool revoked = false;
  // Runs once when the stream closes; while its reply is still being
  // produced, that means the client left.
  std::function<void()> on_close;

  // The credential the reply is sent under, and the watch that resets the
  // stream once it is revoked.
  ReplyCredential reply_credential;
  std::optional<RevocationWatch> revocation;

  // The reply body.
  ReplyKind kind = ReplyKind::None;
  bool replying = false;  // the reply was submitted
  // Last time the peer took reply bytes (or new ones became ready).
  Clock::time_point progress;
  std::string bytes;
  std::size_t bytes_sent = 0;
  std::size_t held = 0;  // of `bytes`, counted against the connection and the budget
  lib::SharedBody shared;
  std::size_t shared_sent = 0;
  std::shared_ptr<StreamedBody> streamed;
  std::string pending;  // relayed bytes not yet framed
  std::size_t pending_sent = 0;
  bool streamed_done = false;
  bool streamed_cut = false;  // the relayed body ended early: reset, never end
  bool deferred = false;
  Signal taken_signal;
  // A body that comes through a pipe: read as the peer's window allows;
  // while the pipe has nothing, the stream waits (deferred) and its watcher
  // (watch_file) waits for the pipe.
  std::shared_ptr<lib::FileBody> file;
  std::uint64_t file_sent = 0;
  bool file_cut = false;  // the pipe stalled past its bound: reset, never end
  Signal file_signal;     // raised when the pipe had nothing, or the stream closed
  PipeWait* file_wait = nullptr;  // the watcher's wait under way
  // Wakes the watcher for good: the stream is over.
  void stop_file_watch() {
    file_signal.raise();
    if (file_wait) file_wait->cancel();
  }

  // Reply bytes that are ready and not yet taken by the peer.
  bool has_unsent() const {
    switch (kind) {
      case ReplyKind::Bytes: return bytes_sent < bytes.size();
      case ReplyKind::Shared: return shared_sent < shared.bytes.size();
      case ReplyKind::Streamed: return pending_sent < pending.size();
      case ReplyKind::File: return file_sent < file->length;
      case ReplyKind::None: break;
    }
    return false;
  }
};

// The nghttp2 session and its streams; owned jointly by the connection's
// reader and writer and by the stream tasks, so a task that outlives the
// connection finds it ended and drops its result.
class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  H2Session(const asio::any_io_executor& ex, const ApiConnContext& ctx, ListenerServices& services)
      : executor_(ex), ctx_(ctx), services_(services), write_signal_(ex), watch_signal_(ex), read_signal_(ex),
        ledger_(*services.budget, [this] { read_signal_.raise(); }) {}

  ~H2Session() {
    if (session_) nghttp2_session_del(session_);
  }

  bool open();
  // Feeds received bytes; false on a fatal session error.
  bool receive(const std::uint8_t* data, std::size_t n);
  // The next bytes to send (empty when nothing is due).
  std::string take_output();
  bool wants_io() const {
    return session_ && (nghttp2_session_want_read(session_) != 0 || nghttp2_session_want_write(session_) != 0);
  }
  bool wants_read() const { return session_ && nghttp2_session_want_read(session_) != 0; }

  // The answers whose last frame went into output taken so far: they are
  // written once that output is.
  std::vector<AnswersInFlight::Hold> take_framed_answers() { return std::exchange(framed_answers_, {}); }

  Signal& write_signal() { return write_signal_; }
  void wake_writer() { write_signal_.raise(); }
  Signal& watch_signal() { return watch_signal_; }
  // The reader waits on it while body bytes wait for room.
  Signal& read_signal() { return read_signal_; }
  bool reading_paused() const { return ledger_.reading_paused(); }

  // The connection is over: every stream task drops its result, and what
  // the connection held goes.
  void end() {
    if (ended_) return;
    ended_ = true;
    for (auto& [id, s] : streams_) {
      s->closed = true;
      s->answering.release();
      release_reply(*s);
      release_cost(*s);
      ledger_.uncount(s->body);
      s->body.bytes = std::string();
      s->body_signal.raise();
      s->taken_signal.raise();
      s->turn_signal.raise();
      s->stop_file_watch();
      if (auto gone = std::exchange(s->on_close, nullptr)) gone();
    }
    streams_.clear();
    framed_answers_.clear();
    goaway_answer_.release();
    closing_answer_.release();
    if (session_) {
      nghttp2_session_del(session_);
      session_ = nullptr;
    }
    holder_.reset();
    stop_entry_.reset();
    ledger_.forget_waiting();
    wake_writer();
    watch_signal_.raise();
    read_signal_.raise();
  }
  bool ended() const { return ended_; }

  // The listener's graceful stop: the peer is sent GOAWAY naming the last
  // stream taken, so that streams above it are refused by the GOAWAY
  // itself, and every stream at or below it is answered once: those whose
  // request was handed on get their answer, the others (a body still
  // arriving, a turn not yet come) the stopping answer. The connection
  // closes once they are all answered.
  void stop_taking() {
    if (ended_ || !session_ || stopping_) return;
    stopping_ = true;
    idle_at_stop_ = streams_.empty();
    // The GOAWAY is written before the connections are cut, on an idle
    // connection too.
    goaway_answer_ = services_.answers.begin();
    closing_answer_ = services_.answers.begin();
    const std::int32_t last = nghttp2_session_get_last_proc_stream_id(session_);
    if (nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, last, NGHTTP2_NO_ERROR, nullptr, 0) != 0) {
      terminate(NGHTTP2_NO_ERROR);
    }
    for (auto& [id, s] : streams_) {
      s->body_signal.raise();
      s->turn_signal.raise();
      // Answered while its body still arrives: reset now, the answer
      // stands; nothing of the body is waited for any more.
      end_drain(*s);
    }
    wake_writer();
  }
  bool stopping() const { return stopping_; }

  // The session ended without being terminated, and the peer has
  // acknowledged our settings and given back, as connection window, every
  // reply byte sent to it, or it had no stream open when the stop came:
  // nothing it sends is owed to us, or nothing it owes is for an answer a
  // client still waits for (an idle peer that acknowledges lazily holds no
  // stop). A peer that broke the protocol is read for the whole linger: it
  // may still be sending what made us end.
  bool peer_owes_nothing() const {
    return !terminating_ && (idle_at_stop_ || (settings_unacked_ == 0 && unreturned_bytes_ == 0));
  }
  // The stop found the connection with no stream open.
  bool idle_at_stop() const { return idle_at_stop_; }
  // The connection is closed after its linger: the stop need not wait for it.
  void closed() { closing_answer_.release(); }
  RequestOrder& order() { return order_; }
  const asio::any_io_executor& executor() const { return executor_; }

  // The stream's request is whole: it takes its place in the connection's
  // line, behind every request that became whole before it.
  void take_place(H2Stream& s) {
    if (!std::exchange(s.wants_turn, false)) return;
    s.turn = order_.enter();
  }

  // Cuts the connection's socket; set while the connection is served, with
  // the socket's descriptor.
  void set_cut(std::function<void()> cut, int fd = -1) {
    cut_ = std::move(cut);
    fd_ = fd;
  }
  // The budget chose this connection to be closed to make room: it holds
  // the most without progress. Carried out unless a write is under way and
  // the kernel shows the peer taking it, which a loaded machine had not
  // noted as progress yet (a peer that holds its flow-control windows shut
  // is without progress whatever its kernel takes).
  void evict() {
    if (ended_) return;
    if (fd_ >= 0 && writing_ && peer_.moved(fd_, true)) {
      peer_.note(fd_);
      if (holder_) holder_->spared();
      return;
    }
    api_log_repeated("h2-budget-close",
                     "API: HTTP/2 connection closed: it held the most reply memory without progress while the "
                     "daemon's reply budget was reached");
    end();
    if (cut_) cut_();
  }

  // The writer's progress on the socket: a write under way since when, and
  // when the peer last took bytes of it.
  void write_begins() {
    writing_ = true;
    write_progress_ = Clock::now();
    if (fd_ >= 0) peer_.note(fd_);
  }
  void write_advances() { write_progress_ = Clock::now(); }
  void write_ends() { writing_ = false; }

  // Reads the connection's clocks at `now` and carries out what the
  // watchdog finds: stalled replies and finished drains reset their
  // streams, an idle connection or an overdue request head ends the
  // session. True when the connection must be cut: its writes make no
  // progress. `next` is when to look again.
  bool check_timers(Clock::time_point now, Clock::time_point& next);

  // Hands the front end up to `size` bytes of the stream's body and
  // acknowledges them to the peer.
  std::size_t hand_out(H2Stream& s, char* room, std::size_t size) {
    const H2BodyLedger::Handed handed = ledger_.hand_out(s.body, room, size);
    acknowledge(s, handed.acknowledge);
    return handed.bytes;
  }

  // Acknowledges the stream's received bytes to the peer's flow control.
  void consume(H2Stream& s) {
    if (ended_) return;
    acknowledge(s, ledger_.acknowledge_all(s.body));
  }

  // Lets go of the stream's body: nothing of it is kept from now on.
  void drop_body(H2Stream& s) {
    const std::size_t owed = ledger_.drop(s.body);
    if (!ended_) acknowledge(s, owed);
  }
  // The front end keeps the body under a reservation of its own.
  void keep(H2Stream& s) { ledger_.keep(s.body); }
  // The head's credential is known (H2BodyLedger::judged).
  void judged(H2Stream& s, CredentialClass credential) {
    if (s.closed || ended_) return;
    ledger_.judged(s.body, credential);
  }

  void submit_reply(H2Stream& s, FrontReply& reply, bool head_request);
  // Resets a stream whose credential was revoked; the connection's other
  // streams go on.
  void reset_revoked(H2Stream& s) {
    if (s.closed || ended_) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
    wake_writer();
  }
  void resume(H2Stream& s) {
    if (s.deferred && !s.closed && !ended_) {
      s.deferred = false;
      nghttp2_session_resume_data(session_, s.id);
    }
    wake_writer();
  }

  const ApiConnContext& context() const { return ctx_; }
  ListenerServices& services() { return services_; }

 private:
  // Ends the session: GOAWAY with `code`, then the connection closes.
  void terminate(std::uint32_t code) {
    if (!session_ || ended_ || terminating_) return;
    terminating_ = true;
    nghttp2_session_terminate_session(session_, code);
    wake_writer();
  }
  // Lets go of a stream's whole reply, before any of it was submitted.
  void drop_reply(H2Stream& s) {
    s.kind = ReplyKind::None;
    release_reply(s);
    s.file.reset();
    if (s.streamed) s.streamed->abandon();
    s.streamed.reset();
  }
  // Lets go of a stream's reply bytes of its own.
  void release_reply(H2Stream& s) {
    held_bytes_ -= std::min(held_bytes_, s.held);
    if (holder_ && s.held) holder_->release(s.credential, s.held);
    s.held = 0;
    s.bytes = std::string();
    s.shared = {};
  }

  // Acknowledges `n` bytes of the stream's body to the peer.
  void acknowledge(H2Stream& s, std::size_t n) {
    if (n == 0 || ended_) return;
    nghttp2_session_consume(session_, s.id, n);
    wake_writer();
  }
  // Ends a drain: the stream is reset (NO_ERROR: the answer stands).
  void end_drain(H2Stream& s) {
    if (!s.drain.finish() || s.closed || ended_) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_NO_ERROR);
    wake_writer();
  }

  void release_cost(H2Stream& s) {
    if (holder_ && s.cost) holder_->release(s.credential, s.cost);
    s.cost = 0;
  }
  // Moves the stream's cost to class `to` (before it holds a reply of its
  // own); false (the stream then holds nothing of the budget) when the
  // class has no room.
  bool recount(H2Stream& s, CredentialClass to) {
    if (!holder_ || s.credential == to) return holder_ != nullptr;
    holder_->release(s.credential, s.cost);
    s.credential = to;
    if (holder_->try_reserve(to, s.cost)) return true;
    s.cost = 0;
    return false;
  }
  // The concurrent streams the budget could carry now, as offered to the
  // peer.
  std::uint32_t streams_the_budget_carries() const {
    const std::size_t room = services_.budget->available(CredentialClass::Full) / kStreamCost;
    return static_cast<std::uint32_t>(std::clamp<std::size_t>(room, 1, kMaxConcurrentStreams));
  }
  // Offers the peer `n` concurrent streams.
  void offer_streams(std::uint32_t n) {
    offered_streams_ = n;
    const nghttp2_settings_entry entry{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, n};
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &entry, 1) == 0) ++settings_unacked_;
  }
  // Once the connection is idle, a connection offered fewer streams after
  // a refusal is offered again what the budget carries: a squeeze that
  // passed leaves no long-lived connection at one stream. Only with no
  // SETTINGS of ours unacknowledged, so a peer that never acknowledges
  // makes us queue no more of them.
  void offer_again_when_idle() {
    if (ended_ || terminating_ || in_flight_ != 0 || settings_unacked_ != 0 || offered_streams_ >= kMaxConcurrentStreams) return;
    const std::uint32_t carried = streams_the_budget_carries();
    if (carried > offered_streams_) {
      offer_streams(carried);
      wake_writer();
    }
  }
  // Refuses a stream the budget cannot carry, and offers the peer no more
  // streams than it has now. REFUSED_STREAM tells the peer it may retry;
  // a request already carried out that is not safe to repeat is reset
  // with another code.
  void refuse(H2Stream& s, bool carried_out) {
    api_log_repeated("h2-budget-refuse", "API: HTTP/2 stream refused: the daemon's reply budget is reached");
    const std::uint32_t code = !carried_out || s.retry_safe ? NGHTTP2_REFUSED_STREAM : NGHTTP2_INTERNAL_ERROR;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, code);
    const auto open_now = static_cast<std::uint32_t>(std::max<std::size_t>(in_flight_, 1));
    if (open_now < offered_streams_) offer_streams(open_now);
    wake_writer();
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* user);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user);
  static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source* source, void* user);

  H2Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  void start_stream(const std::shared_ptr<H2Stream>& s);

  asio::any_io_executor executor_;
  const ApiConnContext ctx_;
  ListenerServices& services_;
  nghttp2_session* session_ = nullptr;
  RequestOrder order_;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  Signal write_signal_;
  Signal watch_signal_;
  Signal read_signal_;
  bool ended_ = false;
  bool terminating_ = false;
  // The listener's stop was heard: GOAWAY is sent, no stream is taken.
  bool stopping_ = false;
  // The stop came while no stream was open (not even a head begun).
  bool idle_at_stop_ = false;
  // Held from the stop until the output that carries the GOAWAY is written.
  AnswersInFlight::Hold goaway_answer_;
  // Held from the stop until the connection is closed after its linger: a
  // peer still sends what it owes for the last answers (window updates, a
  // settings ack), and a socket closed with those unread is reset, which
  // can take the answers from under the peer before it has read them.
  AnswersInFlight::Hold closing_answer_;
  StopCalls::Entry stop_entry_;
  // Streams whose request is in flight (head complete, not yet closed), and
  // since when there has been none.
  std::size_t in_flight_ = 0;
  Clock::time_point idle_since_ = Clock::now();
  // Reply bytes of the connection's own held for the peer.
  std::size_t held_bytes_ = 0;
  // What the streams' request bodies hold.
  H2BodyLedger ledger_;
  // Answers of closed streams, until the output that ends them is written.
  std::vector<AnswersInFlight::Hold> framed_answers_;
  // The connection's share of the daemon's reply budget; gone once ended.
  std::unique_ptr<ReplyHolder> holder_;
  // Streams the peer was last offered (SETTINGS_MAX_CONCURRENT_STREAMS).
  std::uint32_t offered_streams_ = kMaxConcurrentStreams;
  // SETTINGS frames of ours the peer has not acknowledged yet.
  std::uint32_t settings_unacked_ = 0;
  // Reply bytes sent that the peer has not given back as connection window
  // (a window it enlarges beyond them pays for nothing sent later).
  std::uint64_t unreturned_bytes_ = 0;
  std::function<void()> cut_;
  int fd_ = -1;
  // What the peer had taken when the last write began.
  PeerMark peer_;
  bool writing_ = false;
  Clock::time_point write_progress_;
};

// The request body of one stream as the front end reads it.
class H2Body final : public BodySource {
 public:
  H2Body(std::shared_ptr<H2Session> session, std::shared_ptr<H2Stream> stream, std::optional<std::uint64_t> declared)
      : session_(std::move(session)), stream_(std::move(stream)), declared_(declared) {}

  std::optional<std::uint64_t> declared_length() const override {
    if (stream_->body.done && !stream_->body.over_cap) return stream_->body.received();
    return declared_;
  }

  bool complete() const override { return stream_->body.complete(); }

  void keep() override { session_->keep(*stream_); }

  void judged(CredentialClass credential) override { session_->judged(*stream_, credential); }

  // The peer may send a whole stream window ahead of the reader.
  std::size_t read_ahead() const override { return kInitialWindowSize; }

  void end_revoked() override {
    if (std::exchange(stream_->revoked, true)) return;  // reset once
    session_->reset_revoked(*stream_);
    stream_->body_signal.raise();
  }

  void when_client_gone(std::function<void()> gone) override {
    if (stream_->closed || session_->ended()) {
      gone();
      return;
    }
    stream_->on_close = std::move(gone);
  }

  // Hands the body out as it arrives and acknowledges only what was taken,
  // so an upload holds at most one flow-control window here.
  asio::awaitable<Outcome> read_some(std::uint64_t limit, char* room, std::size_t size, std::size_t& got) override {
    H2Stream& s = *stream_;
    got = 0;
    while (true) {
      if (s.body.exceeds(limit)) {
        s.body.bytes = std::string();
        co_return Outcome::TooLarge;
      }
      got += session_->hand_out(s, room + got, size - got);
      if (got == size || (s.body.done && s.body.bytes.empty())) co_return Outcome::Ok;
      if (s.closed || s.revoked || session_->ended() || Clock::now() >= s.body.deadline) co_return Outcome::Failed;
      if (session_->stopping()) co_return Outcome::Stopped;
      co_await s.body_signal.wait(s.body.deadline);
    }
  }

  asio::awaitable<Outcome> read_all(std::uint64_t limit, std::string& out) override {
    H2Stream& s = *stream_;
    session_->keep(s);
    s.body.reading = true;
    session_->consume(s);
    while (true) {
      if (s.body.over_cap || s.body.bytes.size() > limit) {
        s.body.bytes = std::string();
        co_return Outcome::TooLarge;
      }
      if (s.body.done) {
        out = std::move(s.body.bytes);
        s.body.bytes = std::string();
        co_return Outcome::Ok;
      }
      if (s.closed || s.revoked || session_->ended() || Clock::now() >= s.body.deadline) co_return Outcome::Failed;
      if (session_->stopping()) co_return Outcome::Stopped;
      co_await s.body_signal.wait(s.body.deadline);
    }
  }

  asio::awaitable<bool> take_turn() override {
    H2Stream& s = *stream_;
    // Whole by now (its place was taken as its body ended).
    session_->take_place(s);
    while (true) {
      if (session_->stopping()) co_return false;
      // A client that left before its turn came gives its place up, and
      // its request is not handed on: nobody would hear what became of it.
      if (s.closed || session_->ended()) {
        s.pass_turn();
        co_return false;
      }
      if (s.turn.first()) co_return true;
      session_->order().when_first(s.turn, [weak = std::weak_ptr<H2Stream>(stream_)] {
        if (auto waiting = weak.lock()) waiting->turn_signal.raise();
      });
      co_await s.turn_signal.wait();
    }
  }

  void pass_turn() override { stream_->pass_turn(); }

  // The handler runs on a worker: its word that the request is queued (or
  // refused) comes back to the connection's thread, and the turn passes
  // there, while the handler may still wait for the outcome.
  std::function<void()> turn_passer() override {
    return [ex = session_->executor(), weak = std::weak_ptr<H2Stream>(stream_)] {
      asio::post(ex, [weak] {
        if (auto s = weak.lock()) s->pass_turn();
      });
    };
  }

 private:
  std::shared_ptr<H2Session> session_;
  std::shared_ptr<H2Stream> stream_;
  std::optional<std::uint64_t> declared_;
};

// Moves a relayed reply's pieces into the stream as the peer takes them.
asio::awaitable<void> pump_streamed(std::shared_ptr<H2Session> session, std::shared_ptr<H2Stream> s) {
  std::shared_ptr<StreamedBody> source = s->streamed;
  struct Release {
    std::shared_ptr<StreamedBody>& body;
    ~Release() { body->abandon(); }
  } release{source};
  while (!s->closed && !session->ended()) {
    if (s->pending.size() - s->pending_sent >= kStreamedBacklogBytes) {
      co_await s->taken_signal.wait();
      continue;
    }
    std::optional<RelayEvent> event = co_await source->next();
    if (s->closed || session->ended()) break;
    if (!event) {
      s->streamed_done = true;
      s->streamed_cut = source->ended_early();
      session->resume(*s);
      break;
    }
    if (auto* piece = std::get_if<std::string>(&*event); piece && !piece->empty()) {
      if (s->pending_sent == s->pending.size()) {
        // Nothing was waiting for the peer: its clock starts now.
        s->pending.clear();
        s->pending_sent = 0;
        s->progress = Clock::now();
      }
      s->pending.append(*piece);
      session->resume(*s);
    }
  }
}

// Waits on a piped body's source whenever the stream found it empty, and
// resumes the stream once it has bytes, or, past its bound, resets it.
asio::awaitable<void> watch_file(std::shared_ptr<H2Session> session, std::shared_ptr<H2Stream> s) {
  PipeWait wait(session->executor(), s->file->fd.get());
  while (!s->closed && !session->ended() && s->file_sent < s->file->length && !s->file_cut) {
    co_await s->file_signal.wait();
    if (s->closed || session->ended()) break;
    s->file_wait = &wait;
    const bool ready = co_await wait.readable(s->file->stall);
    s->file_wait = nullptr;
    if (s->closed || session->ended()) break;
    if (!ready) s->file_cut = true;
    session->resume(*s);
  }
}

asio::awaitable<void> run_stream(std::shared_ptr<H2Session> session, std::shared_ptr<H2Stream> s) {
  try {
    std::optional<std::uint64_t> declared;
    if (const auto* cl = find_header(s->request.headers, "content-length")) declared = parse_unsigned(*cl, 64);
    H2Body body(session, s, declared);
    FrontRequest request = std::move(s->request);
    const bool head_request = request.method == "HEAD";
    FrontReply reply =
        co_await api_service(std::move(request), body, s->reply_credential, session->context(), session->services());
    s->body.replied = true;
    session->drop_body(*s);
    if (s->closed || s->revoked || session->ended()) {
      if (reply.streamed_body) reply.streamed_body->abandon();
      co_return;
    }
    if (reply.no_room) {
      api_log_repeated("h2-budget-request",
                       "API: HTTP/2 request answered 503: the daemon's budget has no room for its body");
    }
    // An interim status or a protocol switch has no place on a stream.
    if (reply.status < 200 || reply.take_over) {
      if (reply.streamed_body) reply.streamed_body->abandon();
      reply = unusable_reply();
    }
    session->submit_reply(*s, reply, head_request);
    if (s->kind == ReplyKind::Streamed) co_await pump_streamed(session, s);
    if (s->kind == ReplyKind::File) co_await watch_file(session, s);
  } catch (const std::exception& e) {
    // The stream's outcome is dropped; the connection goes on.
    api_log(LogLevel::Warn, fmt::format("API: HTTP/2 stream {} dropped: {}", s->id, e.what()));
  } catch (...) {
    api_log(LogLevel::Warn, fmt::format("API: HTTP/2 stream {} dropped: unknown error", s->id));
  }
  // However the request ended, nothing more of its body is kept, body
  // bytes that waited for room hold up the connection no longer, and later
  // requests do not wait for it.
  s->pass_turn();
  s->body.replied = true;
  session->drop_body(*s);
}

bool H2Session::open() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return false;
  }
  // Received data is acknowledged only once the front end takes it, so a
  // request body that nobody reads yet holds at most one window.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  const int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  // Closing to make room is handed to the connection's own thread; the
  // connection may be gone by then.
  holder_ = std::make_unique<ReplyHolder>(*services_.budget,
                                          [weak = weak_from_this(), ex = executor_, gate = services_.gate] {
                                            (void)gate->enter([&] {
                                              asio::post(ex, [weak] {
                                                if (auto self = weak.lock()) self->evict();
                                              });
                                            });
                                          });
  // Only as many streams as the budget could carry now are offered.
  offered_streams_ = streams_the_budget_carries();
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, offered_streams_},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kInitialWindowSize},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListSize},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  settings_unacked_ = 1;
  if (nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, static_cast<std::int32_t>(kInitialWindowSize)) != 0) {
    return false;
  }
  // A connection opened as the stop began hears it at once (GOAWAY after
  // its SETTINGS).
  stop_entry_ = services_.stops.add([this] { stop_taking(); });
  return true;
}

bool H2Session::receive(const std::uint8_t* data, std::size_t n) {
  if (!session_ || ended_) return false;
  const ssize_t rv = nghttp2_session_mem_recv(session_, data, n);
  wake_writer();
  return rv >= 0;
}

std::string H2Session::take_output() {
  std::string out;
  if (!session_) return out;
  while (out.size() < kWriteBatchBytes) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return out;
}

int H2Session::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<H2Stream>(frame->hd.stream_id, self->executor_);
  self->streams_[frame->hd.stream_id] = std::move(s);
  return 0;
}

int H2Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_bytes,
                         std::size_t namelen, const std::uint8_t* value_bytes, std::size_t valuelen, std::uint8_t,
                         void* user) {
  auto* self = static_cast<H2Session*>(user);
  H2Stream* s = self->find(frame->hd.stream_id);
  if (!s || s->started) return 0;  // trailers are not handed on
  s->header_bytes += namelen + valuelen + kHeaderFieldOverhead;
  if (s->header_bytes > kMaxHeaderListSize) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::string_view name(reinterpret_cast<const char*>(name_bytes), namelen);
  const std::string_view value(reinterpret_cast<const char*>(value_bytes), valuelen);
  if (!name.empty() && name.front() == ':') {
    if (name == ":method") s->request.method = std::string(value);
    else if (name == ":path") s->request.target = std::string(value);
    else if (name == ":authority") s->authority = std::string(value);
    return 0;
  }
  // Names in order of first appearance, each name's values together.
  HeaderList& headers = s->request.headers;
  std::size_t insert_at = headers.size();
  for (std::size_t i = headers.size(); i > 0; --i) {
    if (headers[i - 1].first == name) {
      insert_at = i;
      break;
    }
  }
  headers.emplace(headers.begin() + static_cast<std::ptrdiff_t>(insert_at), std::string(name), std::string(value));
  return 0;
}

void H2Session::start_stream(const std::shared_ptr<H2Stream>& s) {
  if (!holder_) return;
  // The authority form of CONNECT has no :path.
  if (s->request.target.empty() && s->request.method == "CONNECT") s->request.target = s->authority;
  // The target in its origin form, once, as on HTTP/1.1: whatever judges
  // the request reads the path the handler is served.
  s->request.target = raw_request_target(s->request.method, s->request.target);
  // The one reading of the request's credential: whatever judges it goes by
  // this.
  s->request.presented = read_credential(s->request.target, s->request.headers);
  s->credential = claimed_credential(s->request, services_.hooks.master_token);
  s->request.claimed = s->credential;
  s->reply_credential = ReplyCredential(services_.hooks, s->request);
  s->retry_safe = s->request.method == "GET" || s->request.method == "HEAD";
  if (!holder_->try_reserve(s->credential, kStreamCost)) {
    refuse(*s, false);
    return;
  }
  s->cost = kStreamCost;
  s->started = true;
  s->answering = services_.answers.begin();
  // Reads change nothing and relayed requests queue nothing for a tab:
  // neither waits for a turn, nor holds one up.
  const bool reads_only = s->retry_safe || s->request.method == "OPTIONS";
  s->wants_turn = !reads_only && !is_relay_path(request_path(s->request.target));
  // Body bytes that arrive before the front end takes the body count under
  // a class the head has already proven: the master token, else none.
  s->body.counted_as = s->credential == CredentialClass::Full ? CredentialClass::Full : CredentialClass::None;
  ++in_flight_;
  const std::string_view path = request_path(s->request.target);
  std::uint64_t limit = services_.hooks.body_limit ? services_.hooks.body_limit(s->request.method, s->request.target)
                                                   : default_body_limit(s->request.method, s->request.target);
  if (is_relay_path(path)) limit = std::max(limit, kRelayBodyLimit);
  s->body.cap = limit;
  s->body.deadline = Clock::now() + services_.body_timeout;
  // Started from the runtime, never from inside the session's callbacks.
  asio::post(executor_, [self = shared_from_this(), s] {
    asio::co_spawn(self->executor_, run_stream(self, s), asio::detached);
  });
}

int H2Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Session*>(user);
  if (frame->hd.type == NGHTTP2_WINDOW_UPDATE && frame->hd.stream_id == 0) {
    const auto returned = static_cast<std::uint64_t>(frame->window_update.window_size_increment);
    self->unreturned_bytes_ -= std::min(self->unreturned_bytes_, returned);
    return 0;
  }
  if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK)) {
    if (self->settings_unacked_ > 0) --self->settings_unacked_;
    self->offer_again_when_idle();
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto it = self->streams_.find(frame->hd.stream_id);
  if (it == self->streams_.end()) return 0;
  const std::shared_ptr<H2Stream>& s = it->second;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST && !s->started) {
    self->start_stream(s);
  }
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    s->body.done = true;
    self->take_place(*s);
    s->body_signal.raise();
  }
  return 0;
}

int H2Session::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                             std::size_t len, void* user) {
  auto* self = static_cast<H2Session*>(user);
  H2Stream* s = self->find(stream_id);
  if (!s) {
    nghttp2_session_consume(session, stream_id, len);
    return 0;
  }
  // A stream never started (refused) or already answered keeps nothing.
  if (!s->started || s->body.replied || s->body.over_cap) {
    nghttp2_session_consume(session, stream_id, len);
    if (s->drain.active() && s->drain.absorb(len, Clock::now())) self->end_drain(*s);
    return 0;
  }
  const std::size_t acknowledge =
      self->ledger_.receive(s->body, std::string_view(reinterpret_cast<const char*>(data), len));
  if (acknowledge) nghttp2_session_consume(session, stream_id, acknowledge);
  s->body_signal.raise();
  return 0;
}

int H2Session::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Session*>(user);
  if (frame->hd.type == NGHTTP2_GOAWAY && self->goaway_answer_.held()) {
    self->framed_answers_.push_back(std::move(self->goaway_answer_));
  }
  // A GOAWAY with an error, ours or one the library sent on a broken
  // protocol, ends the session as terminate() does: nothing the peer sends
  // is looked at any more, and it is read for the whole linger.
  if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) self->terminating_ = true;
  if (frame->hd.type == NGHTTP2_DATA) self->unreturned_bytes_ += frame->hd.length;
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    // The reply is complete while the request is still arriving: the rest
    // of the body is read and dropped for a while, so that a client that
    // reads only once it has sent everything gets the answer; the stream
    // is reset after that.
    H2Stream* s = self->find(frame->hd.stream_id);
    if (s && !s->body.done) {
      s->drain.begin(Clock::now());
      self->watch_signal_.raise();
      // At a stop nothing more of the body is waited for.
      if (self->stopping_) self->end_drain(*s);
    }
  }
  return 0;
}

int H2Session::on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t, void* user) {
  auto* self = static_cast<H2Session*>(user);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  std::shared_ptr<H2Stream> s = std::move(it->second);
  self->streams_.erase(it);
  // Bytes held for the front end no longer count against the connection.
  if (const std::size_t owed = self->ledger_.closed(s->body)) nghttp2_session_consume_connection(session, owed);
  s->closed = true;
  s->revocation.reset();
  // Closed while its last frames are being taken for output: answered once
  // that output is written.
  if (s->answering.held()) self->framed_answers_.push_back(std::move(s->answering));
  self->release_reply(*s);
  self->release_cost(*s);
  if (s->started && --self->in_flight_ == 0) {
    self->idle_since_ = Clock::now();
    self->offer_again_when_idle();
  }
  s->body_signal.raise();
  s->taken_signal.raise();
  s->turn_signal.raise();
  s->stop_file_watch();
  if (auto gone = std::exchange(s->on_close, nullptr)) gone();
  return 0;
}

ssize_t H2Session::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source* source, void* user) {
  auto* self = static_cast<H2Session*>(user);
  auto* s = static_cast<H2Stream*>(source->ptr);
  // A revoked credential's reply goes no further: the stream is reset.
  if (!s->reply_credential.holds()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  s->progress = Clock::now();
  if (self->holder_) self->holder_->progress();
  switch (s->kind) {
    case ReplyKind::Bytes: {
      const std::size_t n = std::min(length, s->bytes.size() - s->bytes_sent);
      std::memcpy(buf, s->bytes.data() + s->bytes_sent, n);
      s->bytes_sent += n;
      if (s->bytes_sent == s->bytes.size()) {
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        // Every byte is framed: the body goes at once.
        self->release_reply(*s);
        s->bytes_sent = 0;
      }
      return static_cast<ssize_t>(n);
    }
    case ReplyKind::Shared: {
      const std::string_view all = s->shared.bytes;
      const std::size_t n = std::min(length, all.size() - s->shared_sent);
      std::memcpy(buf, all.data() + s->shared_sent, n);
      s->shared_sent += n;
      if (s->shared_sent == all.size()) {
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        s->shared = {};
        s->shared_sent = 0;
      }
      return static_cast<ssize_t>(n);
    }
    case ReplyKind::Streamed: {
      const std::size_t have = s->pending.size() - s->pending_sent;
      if (have == 0) {
        // A body cut short resets the stream after what arrived.
        if (s->streamed_cut) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        if (s->streamed_done) {
          *data_flags |= NGHTTP2_DATA_FLAG_EOF;
          return 0;
        }
        s->deferred = true;
        return NGHTTP2_ERR_DEFERRED;
      }
      const std::size_t n = std::min(length, have);
      std::memcpy(buf, s->pending.data() + s->pending_sent, n);
      s->pending_sent += n;
      if (s->pending_sent == s->pending.size() && s->streamed_done && !s->streamed_cut) {
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      }
      s->taken_signal.raise();
      return static_cast<ssize_t>(n);
    }
    case ReplyKind::File: {
      // A source that stalled past its bound resets the stream after what
      // came.
      if (s->file_cut) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      const std::uint64_t left = s->file->length - s->file_sent;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, left));
      ssize_t got;
      do {
        got = ::read(s->file->fd.get(), buf, want);
      } while (got < 0 && errno == EINTR);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Nothing yet: the watcher resumes the stream once the pipe has
        // bytes.
        s->deferred = true;
        s->file_signal.raise();
        return NGHTTP2_ERR_DEFERRED;
      }
      // A source that ends early or cannot be read resets the stream: the
      // client sees fewer bytes than announced, never other bytes.
      if (got <= 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      s->file_sent += static_cast<std::uint64_t>(got);
      if (s->file_sent == s->file->length) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      return got;
    }
    case ReplyKind::None:
      break;
  }
  *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return 0;
}

void H2Session::submit_reply(H2Stream& s, FrontReply& reply, bool head_request) {
  const std::uint64_t length = reply.file_body ? reply.file_body->length : reply_body_view(reply).size();
  const unsigned status = reply.status;
  const bool has_body = status_has_body(status, head_request);
  const bool no_length = status < 200 || status == 204;
  const bool keep_handler_length = status == 304 || head_request;

  if (has_body && reply.streamed_body) {
    s.kind = ReplyKind::Streamed;
    s.streamed = std::move(reply.streamed_body);
  } else if (has_body && reply.file_body && reply.file_body->length > 0) {
    s.kind = ReplyKind::File;
    s.file = std::move(reply.file_body);
  } else if (has_body && !reply.file_body && !reply.shared_body.bytes.empty()) {
    s.kind = ReplyKind::Shared;
    s.shared = std::move(reply.shared_body);
  } else if (has_body && !reply.file_body && !reply.body.empty()) {
    s.kind = ReplyKind::Bytes;
    s.bytes = std::move(reply.body);
  }
  if (reply.streamed_body) reply.streamed_body->abandon();
  // A refused credential counts with those that have none; a body of the
  // stream's own counts against the budget until the peer has taken it.
  bool fits = recount(s, answered_credential(s.credential, status));
  if (fits && s.kind == ReplyKind::Bytes) {
    fits = holder_->try_reserve(s.credential, s.bytes.size());
    if (fits) {
      s.held = s.bytes.size();
      held_bytes_ += s.held;
    }
  }
  if (!fits) {
    drop_reply(s);
    refuse(s, true);
    return;
  }
  // A download goes out only while the credential it was asked with holds.
  s.reply_credential.keep_for(s.credential, s.kind == ReplyKind::File);
  if (!s.reply_credential.holds()) {
    drop_reply(s);
    reset_revoked(s);
    return;
  }
  if (s.reply_credential.held()) {
    s.revocation.emplace(executor_, services_.gate, s.reply_credential, [weak = weak_from_this(), &s] {
      if (auto self = weak.lock()) self->reset_revoked(s);
    });
  }
  s.replying = true;
  s.progress = Clock::now();
  if (held_bytes_ > services_.max_held_reply_bytes) {
    // More than the connection may keep waiting for its peer.
    terminate(NGHTTP2_ENHANCE_YOUR_CALM);
    return;
  }

  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(reply.headers.size() + 2);
  fields.emplace_back(":status", std::to_string(status));
  HeaderRules rules;
  rules.no_length = no_length;
  rules.not_by_length = s.kind == ReplyKind::Streamed;
  rules.keep_handler_length = keep_handler_length;
  rules.length = length;
  rules.http2 = true;
  const KeptHeaders kept = each_kept_header(reply.headers, rules, [&](std::string_view name, std::string_view value) {
    fields.emplace_back(std::string(name), std::string(value));
  });
  if (!kept.date) fields.emplace_back("date", std::string(http_date_now()));

  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& [name, value] : fields) {
    nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                             name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = &s;
  provider.read_callback = read_body;
  const bool with_body = s.kind != ReplyKind::None;
  if (nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), with_body ? &provider : nullptr) != 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
  }
  wake_writer();
}

bool H2Session::check_timers(Clock::time_point now, Clock::time_point& next) {
  next = Clock::time_point::max();
  if (ended_ || !session_) return false;
  H2ConnectionClocks connection;
  if (writing_) connection.write_progress = write_progress_;
  connection.closing = nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
  connection.in_flight = in_flight_;
  connection.idle_since = idle_since_;
  std::vector<H2StreamClocks> clocks;
  clocks.reserve(streams_.size());
  for (const auto& [id, s] : streams_) {
    H2StreamClocks& c = clocks.emplace_back();
    c.id = id;
    c.started = s->started;
    c.opened = s->opened;
    if (s->drain.active() && !s->closed) c.drain_ends = s->drain.ends_at(s->body.deadline);
    if (s->replying && !s->closed && s->has_unsent()) c.reply_progress = s->progress;
  }
  const H2WatchVerdict verdict =
      watch_h2(connection, clocks, H2WatchLimits{services_.idle_timeout, services_.write_timeout}, now);
  next = verdict.next;
  if (verdict.cut) return true;
  for (const auto& [id, step] : verdict.steps) {
    H2Stream* s = find(id);
    if (!s) continue;
    if (step == H2StreamStep::EndDrain) {
      end_drain(*s);
    } else {
      // The peer has taken nothing of this reply for too long.
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
      s->replying = false;
      wake_writer();
    }
  }
  // Ends the session: idle, or a request head overdue.
  if (verdict.end_session) terminate(NGHTTP2_NO_ERROR);
  return false;
}

template <class Stream>
asio::awaitable<void> h2_reader(Stream& stream, H2Session& session) {
  std::vector<std::uint8_t> buffer(kReadBytes);
  while (!session.ended()) {
    // Body bytes that wait for room hold the connection's next bytes in the
    // socket (the front end settles them soon: it judges, keeps or drops).
    while (session.reading_paused() && !session.ended()) co_await session.read_signal().wait();
    if (session.ended()) break;
    // Reads are never timed: the watchdog keeps the clocks.
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), kTuple);
    if (ec) break;
    if (!session.wants_read()) continue;  // draining after the end
    if (!session.receive(buffer.data(), n)) break;
  }
  session.end();
}

// How often a closing idle connection looks whether its peer has taken our
// last bytes.
constexpr std::chrono::milliseconds kTakenPoll{5};

// Whether bytes of ours (or our end of the stream) wait in the kernel for the
// peer of the TCP socket `fd` to acknowledge; false when it cannot be told.
bool our_bytes_wait(int fd) {
  const std::optional<lib::TcpPeerProgress> progress = lib::tcp_peer_progress(fd);
  return progress && progress->waiting > 0;
}

template <class Stream>
asio::awaitable<void> h2_writer(Stream& stream, H2Session& session) {
  while (!session.ended()) {
    std::string out = session.take_output();
    // Let go once `out` is written (or the connection failed).
    std::vector<AnswersInFlight::Hold> answered = session.take_framed_answers();
    if (!out.empty()) {
      // The watchdog cuts a write that the peer takes nothing of in time.
      session.write_begins();
      std::string_view rest = out;
      beast::error_code ec;
      while (!rest.empty() && !ec) {
        auto [wec, n] = co_await stream.async_write_some(asio::buffer(rest.data(), rest.size()), kTuple);
        ec = wec;
        rest.remove_prefix(std::min(n, rest.size()));
        session.write_advances();
      }
      session.write_ends();
      if (ec) break;
      continue;
    }
    answered.clear();
    if (!session.wants_io()) {
      // The session is over (GOAWAY sent): stop sending, then close. The
      // session reads nothing more, so what the peer owes is known now: a
      // peer that owes nothing is let go at once; from any other, what it
      // still sends is read and dropped for a moment.
      beast::error_code ignored;
      auto& socket = beast::get_lowest_layer(stream).socket();
      socket.shutdown(asio::socket_base::shutdown_send, ignored);
      const auto until = Clock::now() + session.services().close_linger;
      if (!session.peer_owes_nothing()) {
        while (!session.ended() && Clock::now() < until) co_await session.write_signal().wait(until);
      } else if (session.idle_at_stop()) {
        // Only until the peer's side has taken the GOAWAY (and our end of
        // the stream): whatever it sends after that, a reset among it, can
        // no longer take the GOAWAY from under it.
        while (!session.ended() && Clock::now() < until && our_bytes_wait(socket.native_handle())) {
          co_await session.write_signal().wait(std::min(until, Clock::now() + kTakenPoll));
        }
      }
      break;
    }
    co_await session.write_signal().wait();
  }
  // Ends the reader's pending read.
  cut_connection(stream);
  session.closed();
}

// Keeps the connection's clocks: idle time, request heads, stalled replies
// and stalled writes.
template <class Stream>
asio::awaitable<void> h2_watchdog(Stream& stream, H2Session& session) {
  // A new clock starts no earlier than now plus the shortest period, so
  // looking again at least that often misses none.
  const auto shortest = std::min(session.services().idle_timeout, session.services().write_timeout);
  while (!session.ended()) {
    const auto now = Clock::now();
    Clock::time_point next;
    if (session.check_timers(now, next)) {
      cut_connection(stream);
      break;
    }
    co_await session.watch_signal().wait(std::min(next, now + shortest));
  }
}

}  // namespace

template <class Stream>
asio::awaitable<void> serve_http2(Stream& stream, const ApiConnContext& ctx, ListenerServices& services) {
  using namespace asio::experimental::awaitable_operators;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto session = std::make_shared<H2Session>(ex, ctx, services);
  if (!session->open()) co_return;
  session->set_cut([&stream] { cut_connection(stream); }, beast::get_lowest_layer(stream).socket().native_handle());
  // Named, not a temporary: g++ 12 destroys temporaries of a co_await
  // expression twice.
  auto all = h2_reader(stream, *session) && h2_writer(stream, *session) && h2_watchdog(stream, *session);
  co_await std::move(all);
  session->set_cut(nullptr);
  session->end();
}

template asio::awaitable<void> serve_http2<beast::tcp_stream>(beast::tcp_stream&, const ApiConnContext&,
                                                              ListenerServices&);
template asio::awaitable<void> serve_http2<TlsStream>(TlsStream&, const ApiConnContext&, ListenerServices&);

}  // namespace quorvane::api_http::detail
