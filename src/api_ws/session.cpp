// The session task. Two coroutines share one Session on the listener's
// thread: the reader takes client frames apart and handles the messages;
// the writer owns every send (status, preview, output, pong, close) and the
// waits for output, the tick and the reader's requests. One frame at a time
// is in flight, so a slow viewer only falls behind in the tab's output store
// (and skips to its start when the store has moved on, told where its bytes
// now start); it never holds up the tab's reader thread or another session.
#include "api_ws/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <random>

#include "api_http/log_bridge.h"
#include "api_http/upgraded.h"
#include "api_ws/client_message.h"
#include "api_ws/credential.h"
#include "api_ws/frame_share.h"
#include "api_ws/frames.h"
#include "api_ws/held_bytes.h"
#include "api_ws/position.h"
#include "api_ws/preview.h"
#include "api_ws/ring_read.h"
#include "api_ws/status.h"
#include "api_ws/ws_wire.h"
#include "lib/unix_time.h"

namespace quorvane::api_ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Pongs waiting to be sent beyond this many are dropped.
constexpr std::size_t kMaxPendingPongs = 16;
// After our close frame, the peer's answer is awaited this long.
constexpr std::chrono::seconds kCloseLinger{2};
// A session whose credential is revoked ends within this, whatever it is
// doing: a frame under way may go out whole meanwhile (it left under the
// valid credential), and the close frame reach the peer; what the peer has
// not taken by then is dropped and the connection reset.
constexpr std::chrono::milliseconds kRevokedEndBound{500};
// How often an ending session looks whether its peer took the close.
constexpr std::chrono::milliseconds kRevokedPoll{10};
// How often a session that waits for its tab's first box counts looks.
constexpr std::chrono::milliseconds kFirstCountPoll{5};

constexpr std::string_view kLogBudgetClose =
    "API: terminal stream closed: its viewer took nothing while it held the most reply memory and the daemon's "
    "reply budget was reached";
constexpr std::string_view kLogStallClose =
    "API: terminal stream closed: its viewer took nothing of what was sent for the write stall limit";

using api_http::LaneWork;
using Seat = api_http::SessionLanes::Seat;

// Runs a copy of `f` on the blocking pool and resumes the caller on its own
// executor with the result (none when the job threw). The pool is the
// listener's: its workers end before the runtime they post to is destroyed,
// and a result posted to the stopped runtime is destroyed with it, unrun.
//
// g++ 12 destroys temporaries of a co_await expression twice: every
// argument of a co_await expression in this file is a named object (or a
// trivially destructible view), never a temporary with a destructor.
template <class R, class F>
asio::awaitable<std::optional<R>> on_pool(api_http::BlockingPool& pool, const F& f) {
  auto ex = co_await asio::this_coro::executor;
  auto init = [&pool, ex, f](auto handler) mutable {
    auto work = asio::make_work_guard(ex);
    pool.submit([handler = std::move(handler), f = std::move(f), work = std::move(work)]() mutable {
      std::optional<R> r;
      try {
        r = f();
      } catch (...) {
        r.reset();
      }
      auto target = work.get_executor();
      asio::post(target, [handler = std::move(handler), r = std::move(r)]() mutable { std::move(handler)(std::move(r)); });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<R>)>(
      std::move(init), asio::use_awaitable);
}

class Session;

// What the tab's reader thread reaches: a way to wake the session's writer
// that stays safe after the session (and its runtime) are gone.
struct WakeBridge {
  std::mutex mu;
  bool alive = true;
  asio::any_io_executor executor;
  // The listener's way into `executor`, closed before its runtime goes.
  std::shared_ptr<api_http::RuntimeGate> gate;
  std::weak_ptr<Session> session;
};

// Sessions in the order they came, counted from 1.
std::uint64_t next_arrival() {
  static std::atomic<std::uint64_t> arrivals{0};
  return ++arrivals;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(api_http::UpgradedConnection&& conn, WsSessionStart start)
      : stream_(std::move(conn.stream)),
        pool_(*conn.pool),
        lanes_(conn.lanes),
        lane_(ws_lane_name(start.credential)),
        arrival_(next_arrival()),
        start_(std::move(start)),
        event_timer_(stream_->get_executor()),
        pause_timer_(stream_->get_executor()),
        revoked_timer_(stream_->get_executor()),
        stall_timer_(stream_->get_executor()),
        stall_limit_(conn.write_stall),
        rng_(std::random_device{}()),
        slot_(std::move(conn.slot)) {
    bridge_->gate = std::move(conn.gate);
    const auto in = conn.leftover.data();
    rbuf_.commit(asio::buffer_copy(rbuf_.prepare(in.size()), in));
    // The client counts the tab's stream, whose offsets are the store's: a
    // tab rebuilt in place goes on in the same store. Where the session
    // really starts is settled once the status is out (start_position).
    sent_ = start_.since;
  }

  ~Session() {
    std::lock_guard<std::mutex> g(bridge_->mu);
    bridge_->alive = false;
  }

  void begin() {
    stream_->expires_never();
    bridge_->executor = stream_->get_executor();
    bridge_->session = weak_from_this();
    std::weak_ptr<WakeBridge> weak = bridge_;
    held_ = std::make_unique<HeldBytes>(start_.session_read_only, [weak] {
      // The budget's pick, from any thread: weighed and carried out on ours.
      on_session_thread(weak, [](Session& s) { s.budget_pick(); });
    });
    // A newcomer at the listener's cap may take this session's slot once
    // it stands with the strangers (its credential revoked).
    if (slot_) {
      slot_->set_cut([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->stream_->close();
      });
    }
    // A revocation is heard at once, whatever the session waits for then.
    if (!start_.refusal) {
      credential_watch_ = start_.shared->credential_watchers().watch(
          [weak] { on_session_thread(weak, [](Session& s) { s.credential_news(); }); });
    }
    auto self = shared_from_this();
    asio::co_spawn(stream_->get_executor(), [self]() { return self->writer(); }, asio::detached);
  }

 private:
  // Runs `f` on the session's thread, from any thread, unless the session
  // is gone by then.
  template <class F>
  static void on_session_thread(const std::weak_ptr<WakeBridge>& weak, F f) {
    auto bridge = weak.lock();
    if (!bridge) return;
    std::lock_guard<std::mutex> g(bridge->mu);
    if (!bridge->alive) return;
    (void)bridge->gate->enter([&] {
      asio::post(bridge->executor, [s = bridge->session, f = std::move(f)] {
        if (auto session = s.lock()) f(*session);
      });
    });
  }

  // ---- waking the writer ----
  void wake_writer() { event_timer_.cancel(); }

  void on_output_signal() {
    armed_ = false;
    output_pending_ = true;
    wake_writer();
  }

  void arm_notifier() {
    if (armed_) return;
    armed_ = true;
    auto& notify = start_.output->output_notify();
    std::weak_ptr<WakeBridge> weak = bridge_;
    notify->on_signal(notify->ticket(), [weak] { on_session_thread(weak, [](Session& s) { s.on_output_signal(); }); });
  }

  // ---- the lane ----
  // Waits for a seat of `kind` in the lane of the session's credential; an
  // empty seat at once when the connection came without lanes. What the
  // work holds is counted only once the seat is there, and the seat is
  // given back before what the work made is sent.
  asio::awaitable<Seat> take_seat(LaneWork kind) {
    if (!lanes_) co_return Seat();
    auto ex = co_await asio::this_coro::executor;
    auto init = [this, kind, ex](auto handler) {
      auto work = asio::make_work_guard(ex);
      lanes_->ask(
          lane_, kind,
          [handler = std::move(handler), work = std::move(work)](Seat seat) mutable {
            auto target = work.get_executor();
            asio::post(target, [handler = std::move(handler), seat = std::move(seat)]() mutable {
              std::move(handler)(std::move(seat));
            });
          },
          arrival_);
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Seat)>(std::move(init),
                                                                                       asio::use_awaitable);
  }

  // The kind of work the session's output is: a replay until the session
  // first caught up with its tab, live from then on.
  LaneWork output_work() const { return caught_up_ ? LaneWork::Live : LaneWork::Replay; }

  // ---- sending ----
  // Every write goes through here. While bytes wait for the viewer (a write
  // in progress, or sent bytes it has not acknowledged), it must take some:
  // one that acknowledges nothing for the stall limit has its connection
  // closed, which fails any write and ends the session. What counts is what
  // the viewer acknowledged, not what our send queue accepted: a queue that
  // other connections' freed memory goes to keeps taking bytes no viewer
  // reads. No close frame can be sent then: the peer takes no bytes, and a
  // frame cut off leaves no boundary to put one at.
  asio::awaitable<bool> write_all(std::array<asio::const_buffer, 2> bufs, std::size_t count) {
    frame_open_ = true;
    const bool done = co_await write_whole(bufs, count);
    frame_open_ = false;
    // A session ending on a revocation waits for the frame under way.
    if (revoked_) revoked_timer_.cancel();
    co_return done;
  }

  asio::awaitable<bool> write_whole(std::array<asio::const_buffer, 2> bufs, std::size_t count) {
    std::size_t first = 0;
    while (first < count) {
      if (bufs[first].size() == 0) {
        ++first;
        continue;
      }
      watch_write();
      const std::span<const asio::const_buffer> rest(bufs.data() + first, count - first);
      auto [ec, n] = co_await stream_->write_some(rest);
      writing_ = false;
      if (ec) co_return false;
      written_ += n;
      (void)note_taken();
      while (n > 0 && first < count) {
        const std::size_t k = std::min(n, bufs[first].size());
        bufs[first] += k;
        n -= k;
        if (bufs[first].size() == 0) ++first;
      }
    }
    co_return true;
  }

  // Starts the watch with a write unless it runs already.
  void watch_write() {
    writing_ = true;
    if (watching_) return;
    watching_ = true;
    (void)note_taken();
    last_taken_ = Clock::now();
    arm_stall_check();
  }

  // Notes whether the viewer took bytes since the last look; returns
  // whether bytes still wait for it on the connection. Without the
  // transport's figures, what the connection accepted counts as taken.
  bool note_taken() {
    const std::optional<lib::TcpPeerProgress> p = stream_->peer_progress();
    const std::uint64_t taken = p ? p->acked : written_;
    if (taken != taken_mark_) {
      taken_mark_ = taken;
      last_taken_ = Clock::now();
      held_->progress();
    }
    return p && p->waiting > 0;
  }

  // Looks ten times per stall limit, so a stall is noticed soon after the
  // limit has passed.
  void arm_stall_check() {
    stall_timer_.expires_after(stall_limit_ / 10);
    std::weak_ptr<Session> weak = weak_from_this();
    stall_timer_.async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->stall_check();
    });
  }

  void stall_check() {
    const bool waiting = note_taken();
    if (!writing_ && !waiting) {
      watching_ = false;  // nothing waits for the viewer; the next write watches again
      return;
    }
    if (Clock::now() - last_taken_ >= stall_limit_) {
      api_http::api_log_repeated("ws-stall-close", std::string(kLogStallClose));
      stream_->close();
      return;
    }
    arm_stall_check();
  }

  // The reply budget picked this session to be closed to make room: it
  // holds the most of those whose peers took nothing for a while. Carried
  // out only when the session waits on its viewer (a write under way, or
  // sent bytes not taken) and the viewer took nothing since the last look.
  // Bytes held while the session waits for its own work (a seat in its
  // lane, a job) are no fault of its viewer's: it is spared, and counts as
  // making progress from now.
  void budget_pick() {
    const std::uint64_t before = taken_mark_;
    const bool waiting = note_taken();
    if ((!writing_ && !waiting) || taken_mark_ != before) {
      held_->spared();
      return;
    }
    api_http::api_log_repeated("ws-budget-close", std::string(kLogBudgetClose));
    stream_->close();
  }

  asio::awaitable<bool> send_message(const std::vector<std::uint8_t>& payload) {
    if (!credential_holds()) co_return false;
    const WsFrameHead head = ws_server_frame_head(WsOpcode::Binary, payload.size());
    const std::array<asio::const_buffer, 2> bufs{asio::buffer(head.bytes.data(), head.size), asio::buffer(payload)};
    co_return co_await write_all(bufs, 2);
  }

  asio::awaitable<bool> send_raw(const std::vector<std::uint8_t>& frame) {
    if (!credential_holds()) co_return false;
    co_return co_await write_frame(frame);
  }

  asio::awaitable<bool> write_frame(const std::vector<std::uint8_t>& frame) {
    const std::array<asio::const_buffer, 2> bufs{asio::buffer(frame), asio::const_buffer()};
    co_return co_await write_all(bufs, 1);
  }

  // The close frame goes out whatever the credential: it carries nothing of
  // the tab.
  asio::awaitable<void> close_with(std::uint16_t code, std::string_view reason) {
    const std::vector<std::uint8_t> frame = ws_close_frame(code, reason);
    if (co_await write_frame(frame)) co_await linger_after_close();
  }

  // Ends our sending side once the close frame is out and waits briefly
  // for the peer's close, so that our frame is not lost to a reset; the
  // reader may still be reading (then it sees the end).
  asio::awaitable<void> linger_after_close() {
    stream_->shutdown_send();
    if (!reader_done_) co_return;
    stream_->expires_after(kCloseLinger);
    std::array<char, 512> sink;
    while (true) {
      auto [ec, n] = co_await stream_->read_some(asio::buffer(sink));
      (void)n;
      if (ec) break;
    }
  }

  asio::awaitable<bool> send_status_frame(const model::WsTabStatus& status) {
    const std::string json = model::ws_tab_status_json(status);
    const Frame frame =
        ws_frame(kTagStatus, std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
    co_return co_await send_message(frame);
  }

  // Tells the client that the next output byte stands at `offset` of this
  // store; only at the start and after a gap, never per output frame.
  asio::awaitable<bool> send_position(std::uint64_t offset, bool reset) {
    const Frame frame = ws_position_frame(start_.output->id(), offset, reset, start_.session_read_only);
    co_return co_await send_message(frame);
  }

  // ---- status ----
  void remember(const BuiltStatus& b) {
    next_change_ = b.next_change;
    cwd_ = b.cwd;
  }

  // With a board: asks for the recount of the tab's folder (the board's
  // thread makes it, once a second per folder) and takes the board's
  // counts. Whether they changed.
  bool recount_boxes() {
    BoxCountBoard& board = *start_.box_board;
    if (cwd_) board.want(*cwd_, Clock::now());
    const BoxTally tally = cwd_ ? board.known(*cwd_, start_.session_read_only) : BoxTally{};
    const bool changed = tally.outbox != box_counts_.outbox || tally.inbox != box_counts_.inbox;
    box_counts_.outbox = tally.outbox;
    box_counts_.inbox = tally.inbox;
    return changed;
  }

  // Before the first status: waits, at most kFirstCountWait, until the
  // board has the first counts of the tab's folder or knows it cannot have
  // them now (the folder did not answer), asking for the recount when none
  // is under way. The first status then shows the files that are there,
  // never 0 for a folder not counted yet.
  asio::awaitable<void> wait_first_counts() {
    BoxCountBoard& board = *start_.box_board;
    const auto deadline = Clock::now() + kFirstCountWait;
    asio::steady_timer poll(stream_->get_executor());
    // Asked once: the board keeps what is wanted far longer than the wait.
    if (cwd_) board.want(*cwd_, Clock::now());
    while (cwd_ && !revoked_ && Clock::now() < deadline) {
      if (board.first_count(*cwd_) != BoxCountBoard::FirstCount::Coming) break;
      poll.expires_after(kFirstCountPoll);
      co_await poll.async_wait(kTuple);
    }
  }

  std::optional<BuiltStatus> build_status() {
    return build_ws_tab_status(*start_.shared, start_.tab_id, start_.session_read_only, box_counts_,
                               start_.box_board.get());
  }

  asio::awaitable<bool> status_check(bool force = false) {
    const bool changed_files =
        start_.box_board ? recount_boxes() : count_box_files(box_counts_, cwd_, start_.session_read_only);
    const bool due = next_change_ && std::chrono::system_clock::now() >= *next_change_;
    const std::uint64_t gen = start_.shared->snapshot_generation()->load();
    if (!force && !changed_files && !due && gen == generation_seen_) co_return true;
    generation_seen_ = gen;
    auto built = build_status();
    if (!built) co_return true;
    const bool same = last_status_ && *last_status_ == built->status && last_next_ == built->next_change;
    remember(*built);
    if (same) co_return true;
    if (!co_await send_status_frame(built->status)) co_return false;
    last_status_ = std::move(built->status);
    last_next_ = built->next_change;
    co_return true;
  }

  // ---- the session's credential ----
  // Whether the credential still opens the tab. Looked at where it counts
  // (before every frame goes out, before queued work starts): the record
  // is read only when a credential was revoked since the last look.
  bool credential_valid() {
    if (revoked_) return false;
    const std::uint64_t generation = start_.shared->credential_generation().load();
    if (credential_seen_ == generation) return true;
    bool live = false;
    start_.shared->data().with([&](daemon_state::SharedStateData& d) {
      live = ws_credential_live(d, start_.tab_id, start_.credential);
    });
    if (live) credential_seen_ = generation;
    return live;
  }

  // False, and the session ends, once the credential no longer holds. The
  // bytes of a frame are taken from the store before this look, so a frame
  // it lets go holds nothing the tab printed after a revocation.
  bool credential_holds() {
    if (credential_valid()) return true;
    revoke();
    return false;
  }

  // News of a revocation, maybe of another credential.
  void credential_news() {
    if (!credential_valid()) revoke();
  }

  // The credential was revoked: nothing more goes out but the close, and
  // the session ends within kRevokedEndBound, whatever it waits for then
  // (its turn in its lane, a worker, a peer slow to take a frame). What it
  // waits for ends it when it comes back; nothing of it is sent.
  void revoke() {
    if (revoked_ || closing_ || writer_done_) return;
    revoked_ = true;
    closing_ = true;
    wake_writer();
    auto self = shared_from_this();
    asio::co_spawn(stream_->get_executor(), [self]() { return self->end_revoked(); }, asio::detached);
  }

  asio::awaitable<void> end_revoked() {
    const auto deadline = Clock::now() + kRevokedEndBound;
    // Whatever is under way by the bound, the connection is reset then.
    asio::steady_timer bound(stream_->get_executor());
    bound.expires_at(deadline);
    bound.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->stream_->abort();
    });
    bool clean = false;
    try {
      // A frame under way goes out whole first; the close follows it.
      while (frame_open_ && Clock::now() < deadline) {
        revoked_timer_.expires_at(deadline);
        co_await revoked_timer_.async_wait(kTuple);
      }
      const std::vector<std::uint8_t> frame = ws_close_frame(kClosePolicy, kReasonCredentialRevoked);
      if (!frame_open_ && co_await write_frame(frame)) clean = co_await peer_took_all(deadline);
      if (clean) {
        bound.cancel();
        co_await linger_after_close();
      }
    } catch (...) {
    }
    // What the peer has not taken of the stream (frames queued before the
    // revocation) goes no further.
    if (!clean) stream_->abort();
    end_connection();
  }

  // Whether the peer took everything sent to it (the close frame last) by
  // `deadline`; without the transport's figures, what was written counts.
  asio::awaitable<bool> peer_took_all(Clock::time_point deadline) {
    while (true) {
      const std::optional<lib::TcpPeerProgress> p = stream_->peer_progress();
      if (!p || p->waiting == 0) co_return true;
      if (Clock::now() >= deadline) co_return false;
      revoked_timer_.expires_after(kRevokedPoll);
      co_await revoked_timer_.async_wait(kTuple);
    }
  }

  // ---- output ----
  // The range the next output frame covers, as the store showed it at one
  // look.
  struct OutputPick {
    // Where its bytes start: sent_, unless the store dropped bytes the
    // session had not sent yet (a gap the client is told of).
    std::uint64_t from = 0;
    // Where they end: the store's end, or less (cut_frame), or where a frame
    // kept for the viewers at `from` ends.
    std::uint64_t end = 0;
    // The store holds more beyond `end`: it follows at once.
    bool more = false;
    // The frame made earlier for these bytes, if the store keeps one.
    SharedFrame cached;
    // Another session is making the frame from `from`: the session waits
    // for it (the store's notifier says when it is kept).
    bool awaited = false;
    // What the frame needs from the reply budget.
    std::size_t need = 0;
    // Its frame is made on a worker: sealed chunks to inflate, or many
    // bytes to compress.
    bool heavy = false;

    std::uint64_t count() const { return from < end ? end - from : 0; }
  };

  // Under the store's lock: the range of the next frame, and the frame
  // cached for it.
  OutputPick pick_range(pty_ring::PtyRing& ring) const {
    OutputPick p;
    p.from = sent_;
    p.end = ring.end();
    if (p.end == sent_) return p;
    p.from = std::max(sent_, ring.start());
    // A frame made for the viewers at this position never changes: it is
    // sent without a second look at the store.
    const SharedFrameFind shared = find_shared_frame(ring.frame_cache(), p.from, Clock::now());
    if (shared.kind == SharedFrameFind::Kind::kept) {
      p.end = shared.to;
      p.more = shared.to < ring.end();
      p.cached = shared.frame;
      p.need = p.cached->size();
      return p;
    }
    if (shared.kind == SharedFrameFind::Kind::being_made) {
      p.awaited = true;
      return p;
    }
    // One frame's worth at most; the rest follows at once.
    const FrameCut cut = cut_frame(p.from, p.end, kMaxFrameOutput);
    p.end = cut.end;
    p.more = cut.more;
    // The output bytes and the frame built from them live at once.
    p.need = static_cast<std::size_t>(2 * p.count()) + kFrameOverhead;
    p.heavy = p.count() >= kLargeOutput || p.from < ring.start() + ring.sealed_len();
    return p;
  }

  enum class Gathered {
    unusable,  // the store is gone: the session ends
    nothing,   // no byte beyond sent_
    awaited,   // another session makes the frame: it comes with a wake-up
    blocked,   // the reply budget has no room for the frame
    ready,     // `pick` holds the range; its frame is cached or its bytes copied
  };

  // Takes what the next frame needs from the reply budget and, unless its
  // frame is cached, copies its bytes into `copy`.
  //
  // The budget is never asked under the store's lock: a refusal may close
  // another session, and the tab's reader waits for that lock. What the
  // frame needs is worked out under the lock, taken after it, and the bytes
  // are copied under the lock again once what was taken covers what the
  // store asks for by then (else the difference is taken first).
  Gathered gather_output(OutputPick& pick, RingCopy& copy) {
    std::size_t taken = 0;
    while (true) {
      bool copied = false;
      const bool usable = start_.output->with([&](pty_ring::PtyRing& ring) {
        pick = pick_range(ring);
        if (pick.end == sent_ || pick.cached || pick.awaited || pick.need > taken) return;
        copy = copy_for_read(ring, pick.from, pick.count());
        copied = true;
        // The others at this position wait for this session's frame.
        if (pick.heavy) note_frame_making(ring.frame_cache(), pick.from, pick.end, Clock::now(), ring.start());
      });
      if (!usable) return Gathered::unusable;
      if (pick.end == sent_) return Gathered::nothing;
      if (pick.awaited) return Gathered::awaited;
      if (copied) return Gathered::ready;
      if (pick.need > taken && !held_->take(pick.need - taken)) return Gathered::blocked;
      taken = std::max(taken, pick.need);
      if (pick.cached) return Gathered::ready;
    }
  }

  // The output frame of the copied bytes: made here when they are few and
  // all raw already; otherwise (sealed chunks to inflate, or many bytes to
  // compress) made on the pool. None when the pool job failed; an empty frame
  // when the copy gave no bytes.
  asio::awaitable<SharedFrame> make_output_frame(RingCopy& copy, Seat& seat) {
    if (copy.chunks.empty() && copy.tail.size() < kLargeOutput) {
      const std::vector<std::uint8_t> bytes = std::move(copy.tail);
      copy = RingCopy();
      co_return std::make_shared<const Frame>(bytes.empty() ? Frame() : deflate_output_frame(bytes));
    }
    // The buffers are made and released on this thread; the pool thread
    // only fills them (large blocks freed by another thread than the one
    // that made them send the allocator down a slow path).
    struct Work {
      RingCopy copy;
      std::vector<std::uint8_t> in;
      Frame out;
    };
    auto work = std::make_shared<Work>();
    const auto n = static_cast<std::size_t>(copy.to - copy.from);
    work->copy = std::move(copy);
    copy = RingCopy();
    work->in.reserve(n);
    work->out.reserve(output_frame_room(n));
    auto job = [work] {
      assemble_into(work->copy, work->in);
      if (work->in.empty()) return false;
      deflate_output_frame_into(work->in, work->out);
      return true;
    };
    // The store changed since the step looked (its bytes were sealed
    // meanwhile): the seat is taken now.
    if (!seat) {
      seat = co_await take_seat(output_work());
      if (!credential_holds()) co_return SharedFrame();
    }
    auto done = co_await on_pool<bool>(pool_, job);
    seat.reset();
    if (!done) co_return SharedFrame();
    SharedFrame frame = std::make_shared<const Frame>(*done ? std::move(work->out) : Frame());
    work.reset();
    co_return frame;
  }

  // Keeps `frame` among the store's frames for [from, to), for the sessions
  // at the same position (none, or one too large to keep: the note that it
  // was being made goes, and the sessions that waited for it make their
  // own), and wakes those that waited; false when the store is gone.
  bool keep_frame(std::uint64_t from, std::uint64_t to, const SharedFrame& frame) {
    const SharedFrame kept = frame && !frame->empty() && frame->size() <= kFrameCacheMax ? frame : SharedFrame();
    bool waited_for = false;
    const bool usable = start_.output->with([&](pty_ring::PtyRing& ring) {
      waited_for = keep_made_frame(ring.frame_cache(), from, to, kept, Clock::now(), ring.start());
    });
    if (waited_for) start_.output->output_notify()->notify_all();
    return usable;
  }

  // Builds the frame of the copied bytes of [from, to), caches it and sends
  // it; false ends the session.
  // With `tell`, the frame's position goes out ahead of it: only once the
  // frame is made and the seat given back, so that a viewer slow to take
  // it holds no seat of its lane.
  asio::awaitable<bool> send_new_frame(std::uint64_t from, std::uint64_t to, RingCopy& copy, Seat& seat, bool tell) {
    const SharedFrame frame = co_await make_output_frame(copy, seat);
    seat.reset();
    if (!keep_frame(from, to, frame) || !frame) co_return false;
    if (tell && !(co_await send_position(from, false))) co_return false;
    if (frame->empty()) co_return true;
    // Only the frame stays while it is sent.
    held_->keep_only(frame->size());
    co_return co_await send_message(*frame);
  }

  // One pass of the output step; false ends the session. What the frame
  // needs is taken from the reply budget before the store is read; without
  // room the output waits in the store (budget_blocked_) and is tried again
  // at the next tick. A gap (bytes the store dropped before they were sent)
  // is told to the client ahead of the bytes after it.
  asio::awaitable<bool> output_step() {
    budget_blocked_ = false;
    // A frame made on a worker waits for its seat before anything of it is
    // counted or copied.
    Seat seat;
    bool heavy = false;
    if (!start_.output->with([&](pty_ring::PtyRing& ring) { heavy = pick_range(ring).heavy; })) co_return false;
    if (heavy) {
      seat = co_await take_seat(output_work());
      // A viewer that left (or closes, or lost its credential) meanwhile
      // gets nothing made for it.
      if (reader_done_ || close_reason_ || !credential_holds()) co_return true;
    }
    OutputPick pick;
    RingCopy copy;
    const Gathered gathered = gather_output(pick, copy);
    if (gathered == Gathered::unusable) co_return false;
    if (gathered != Gathered::ready) {
      // Awaited: the frame comes with the wake-up of the session making it.
      held_->keep_only(0);
      budget_blocked_ = gathered == Gathered::blocked;
      if (gathered == Gathered::nothing) caught_up_ = true;
      co_return true;
    }
    if (!pick.heavy || pick.cached) seat.reset();
    more_output_ = more_output_ || pick.more;
    const bool tell = pick.from != sent_;
    sent_ = pick.end;
    bool ok = false;
    if (pick.cached) {
      ok = true;
      if (tell) ok = co_await send_position(pick.from, false);
      if (ok) ok = co_await send_message(*pick.cached);
    } else {
      ok = co_await send_new_frame(pick.from, pick.end, copy, seat, tell);
    }
    held_->keep_only(0);
    // A frame that reached the store's end as it was picked: the session
    // has caught up, and its output is live from now on.
    if (ok && !pick.more) caught_up_ = true;
    co_return ok;
  }

  // ---- the preview ----
  // The preview frame of the whole store when it is large enough (else left
  // empty); false when the store is unusable.
  // The replay it is rendered from counts against the reply budget; without
  // room there is no preview (the output itself follows as always). The
  // budget is asked here, between looks at the store; reading the store,
  // inflating and rendering it are the pool's (a look that finds the store
  // grown beyond what was taken comes back for the difference).
  asio::awaitable<bool> build_preview(std::uint16_t cols, std::uint16_t rows, Frame& preview) {
    std::uint64_t n = 0;
    const auto stored = [&] {
      return start_.output->with([&](pty_ring::PtyRing& ring) { n = ring.end() - ring.start(); });
    };
    if (!stored()) co_return false;
    if (n < kPreviewMinBytes) co_return true;
    // Nothing is counted while the session waits for its seat; a viewer
    // that left meanwhile gets nothing made for it.
    Seat seat = co_await take_seat(LaneWork::Replay);
    if (reader_done_ || close_reason_ || !credential_holds()) co_return true;
    if (!stored()) co_return false;
    std::size_t taken = 0;
    while (true) {
      if (n < kPreviewMinBytes || !held_->take(static_cast<std::size_t>(n) - taken)) {
        held_->keep_only(0);
        co_return true;
      }
      taken = static_cast<std::size_t>(n);
      auto job = [output = start_.output, taken, cols, rows] { return render_preview(*output, taken, cols, rows); };
      auto done = co_await on_pool<PreviewRender>(pool_, job);
      if (!done) break;
      if (!done->usable) co_return false;
      if (!done->read) {
        // Too small by now, or grown beyond what was taken.
        n = done->stored;
        continue;
      }
      if (done->text) {
        const std::string& t = *done->text;
        preview = ws_frame(kTagPreview, std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
      }
      break;
    }
    // The replay is gone once the job has run; the preview frame stays
    // counted until it is sent.
    held_->keep_only(preview.size());
    co_return true;
  }

  // ---- the writer ----
  asio::awaitable<void> writer() {
    try {
      co_await run_writer();
    } catch (...) {
    }
    finish_writer();
  }

  void finish_writer() {
    writer_done_ = true;
    // A revoked session's end closes the connection, once its close is out.
    if (revoked_) {
      leave_live();
      return;
    }
    end_connection();
  }

  void end_connection() {
    leave_live();
    stream_->close();
    if (slot_) slot_->leave();
  }

  // The session stops counting as a viewer of the tab.
  void leave_live() {
    if (live_ && start_.output->viewers()->fetch_sub(1) == 1) {
      // The last viewer gone: the frames made for the viewers go too.
      (void)start_.output->with([](pty_ring::PtyRing& ring) { drop_kept_frames(ring.frame_cache()); });
    }
    live_ = false;
  }

  asio::awaitable<void> run_writer() {
    if (start_.refusal) {
      // Refused before anything is sent: the close only, and no reader (the
      // close waits for the peer's answer itself).
      closing_ = true;
      reader_done_ = true;
      co_await close_with(start_.refusal->code, start_.refusal->reason);
      co_return;
    }
    // Start: the generation seen and the first status.
    generation_seen_ = start_.shared->snapshot_generation()->load();
    auto built = build_status();
    if (built && built->cwd && start_.box_board) {
      remember(*built);
      co_await wait_first_counts();
      built = build_status();
    }
    if (built) {
      remember(*built);
      if (!co_await send_status_frame(built->status)) co_return;
      last_status_ = std::move(built->status);
      last_next_ = built->next_change;
    }

    // The reader starts once the status is out, so a refusal's close frame
    // never overtakes it.
    auto self = shared_from_this();
    asio::co_spawn(stream_->get_executor(), [self]() { return self->reader(); }, asio::detached);

    // Where the output starts, said first when the client is to know it.
    StartPosition position;
    if (!start_.output->with([&](pty_ring::PtyRing& ring) {
          position = start_position(start_.since, start_.client_store, ring.id(), ring.start(), ring.end());
        })) {
      co_return;
    }
    sent_ = position.from;
    if (position.tell && !co_await send_position(position.from, position.reset)) co_return;

    if (position.replay && last_status_ && last_status_->cols && last_status_->rows) {
      Frame preview;
      if (!co_await build_preview(last_status_->cols, last_status_->rows, preview)) co_return;
      // The replay it was rendered from is gone by now: a viewer that does
      // not read holds the preview only.
      if (!preview.empty() && !co_await send_message(preview)) co_return;
      held_->keep_only(0);
    }

    // Live phase.
    if (revoked_) co_return;
    start_.output->viewers()->fetch_add(1);
    live_ = true;
    auto next_tick = Clock::now();  // the first tick comes at once
    while (true) {
      arm_notifier();
      if (!co_await output_step()) co_return;
      // The wait: output, a tick, or what the reader asks for.
      bool tick_ready = false;
      while (true) {
        // A revoked session's end is under way apart from the writer.
        if (revoked_) co_return;
        if (!pongs_.empty()) {
          auto pong = std::move(pongs_.front());
          pongs_.pop_front();
          co_await send_raw(pong);  // a failed pong is noticed by the next read or send
          continue;
        }
        if (close_reason_) {
          closing_ = true;
          co_await close_with(close_reason_->code, close_reason_->reason);
          co_return;
        }
        if (reader_done_) co_return;
        tick_ready = Clock::now() >= next_tick;
        // Output the budget has no room for waits for the next tick.
        if (((output_pending_ || more_output_) && !budget_blocked_) || tick_ready) break;
        event_timer_.expires_at(next_tick);
        co_await event_timer_.async_wait(kTuple);
      }
      const bool take_output =
          (output_pending_ || more_output_) && !budget_blocked_ && (!tick_ready || (rng_() & 1));
      if (take_output) {
        if (more_output_) {
          // The rest of what was already there goes out without a pause.
          more_output_ = false;
        } else {
          output_pending_ = false;
          pause_timer_.expires_after(kBatchPause);
          co_await pause_timer_.async_wait(kTuple);
        }
      } else {
        next_tick += kTickPeriod;
        const auto now = Clock::now();
        if (next_tick <= now) next_tick = now + kTickPeriod;  // missed ticks are skipped
        if (!credential_holds()) co_return;
        if (!co_await status_check()) co_return;
      }
    }
  }

  // ---- the reader ----
  asio::awaitable<void> reader() {
    try {
      co_await run_reader();
    } catch (...) {
    }
    reader_done_ = true;
    wake_writer();
  }

  asio::awaitable<void> run_reader() {
    WsWireReader wire;
    while (!writer_done_) {
      std::optional<WsEvent> event;
      const auto data = rbuf_.data();
      const std::size_t used = wire.next(
          std::span(static_cast<const std::uint8_t*>(data.data()), data.size()), event);
      rbuf_.consume(used);
      if (event) {
        if (!handle_event(std::move(*event))) co_return;
        continue;
      }
      if (used) continue;
      const asio::mutable_buffer space = rbuf_.prepare(kReadBufferBytes);
      auto [ec, n] = co_await stream_->read_some(space);
      if (ec) co_return;
      rbuf_.commit(n);
    }
  }

  // False ends the reading (the writer then closes or ends the session).
  bool handle_event(WsEvent&& e) {
    switch (e.kind) {
      case WsEvent::Kind::Binary: {
        // Once the session closes, what the client still sends is not acted on.
        if (closing_) return false;
        if (!e.payload.empty() && e.payload[0] == kTagHeartbeat) {
          start_.output->heartbeat_ms()->store(lib::unix_millis_now());
          return true;
        }
        WsMessageContext ctx;
        ctx.session_read_only = start_.session_read_only;
        ctx.daemon_read_only = start_.daemon_read_only;
        ctx.shared = start_.shared.get();
        ctx.tab_id = start_.tab_id;
        ctx.dedup = &dedup_;
        ctx.credential = &start_.credential;
        ctx.connection = start_.connection;
        if (auto refused = handle_ws_client_message(e.payload, ctx)) {
          close_reason_ = std::move(*refused);
          wake_writer();
          return false;
        }
        return true;
      }
      case WsEvent::Kind::Ping:
        if (pongs_.size() < kMaxPendingPongs) pongs_.push_back(ws_control_frame(WsOpcode::Pong, e.payload));
        wake_writer();
        return true;
      case WsEvent::Kind::Close:
        close_reason_ = WsCloseReason{e.code ? e.code : kCloseNormal, std::string()};
        wake_writer();
        return false;
      case WsEvent::Kind::Fail:
        close_reason_ = WsCloseReason{e.code, std::move(e.reason)};
        wake_writer();
        return false;
      case WsEvent::Kind::Text:
      case WsEvent::Kind::Pong:
        return true;
    }
    return true;
  }

  std::unique_ptr<api_http::UpgradedStream> stream_;
  // The workers of the listener's lanes, which outlive the session.
  api_http::BlockingPool& pool_;
  // The listener's lanes (none: work runs on `pool_` as it comes) and the
  // lane of the session's credential.
  api_http::SessionLanes* lanes_;
  std::string lane_;
  // The session's place among all sessions: its replay goes before those
  // of sessions that came after it.
  std::uint64_t arrival_;
  beast::flat_buffer rbuf_;
  WsSessionStart start_;
  asio::steady_timer event_timer_;
  asio::steady_timer pause_timer_;
  // A revoked session's end waits here for a frame under way, and for its
  // peer to take the close.
  asio::steady_timer revoked_timer_;
  // Runs while writes are in progress: the viewer's time to take a byte.
  asio::steady_timer stall_timer_;
  std::chrono::milliseconds stall_limit_;
  bool writing_ = false;
  bool watching_ = false;
  std::uint64_t written_ = 0;     // bytes the connection accepted
  std::uint64_t taken_mark_ = 0;  // the viewer's progress at the last look
  Clock::time_point last_taken_;
  std::minstd_rand rng_;
  std::shared_ptr<WakeBridge> bridge_ = std::make_shared<WakeBridge>();
  std::unique_ptr<HeldBytes> held_;

  // The viewer's offset in the tab's store.
  std::uint64_t sent_ = 0;
  std::optional<model::WsTabStatus> last_status_;
  std::optional<schedule::UtcChange> last_next_;
  std::optional<schedule::UtcChange> next_change_;
  std::uint64_t generation_seen_ = 0;
  BoxCounts box_counts_;
  std::optional<std::string> cwd_;
  WsInputDedup dedup_;

  bool armed_ = false;
  bool output_pending_ = false;
  // The last frame stopped at the frame budget: more output is waiting.
  bool more_output_ = false;
  // The reply budget had no room for the next frame.
  bool budget_blocked_ = false;
  bool live_ = false;
  // The output once reached the store's end: its frames are live work.
  bool caught_up_ = false;
  bool reader_done_ = false;
  bool writer_done_ = false;
  bool closing_ = false;
  // A frame is being written: some of its bytes may be out, not all yet.
  bool frame_open_ = false;
  // The credential was revoked: the session is ending (revoke()).
  bool revoked_ = false;
  // The credential generation at which the credential was last found valid.
  std::optional<std::uint64_t> credential_seen_;
  std::unique_ptr<daemon_state::CredentialWatchers::Watch> credential_watch_;
  std::optional<WsCloseReason> close_reason_;
  std::deque<std::vector<std::uint8_t>> pongs_;
  // The connection's slot in its listener, freed when the writer ends.
  std::shared_ptr<api_http::ConnectionSlot> slot_;
};

}  // namespace

void start_ws_session(std::unique_ptr<api_http::UpgradedConnection> connection, WsSessionStart start) {
  if (!connection || !connection->stream || !connection->pool || !connection->gate || !start.shared ||
      !start.output) {
    return;
  }
  try {
    auto session = std::make_shared<Session>(std::move(*connection), std::move(start));
    session->begin();
  } catch (...) {
  }
}

}  // namespace quorvane::api_ws
