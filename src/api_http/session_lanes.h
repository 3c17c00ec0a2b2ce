// Lanes for the blocking work of the sessions that took connections over
// (a viewer's preview, the output frames it needs inflated or compressed).
//
// Every credential has a lane of its own (the master token one, each share
// link one), so a session's work waits only behind work of its own
// credential, never behind another link's. Work is of two kinds, each with
// seats of its own in every lane: live work (the output of a session that
// has caught up with its tab) and replays (a preview, and the output of a
// session until it first caught up), so that an open viewer's live frames
// never wait behind new viewers' replays.
//
// The seats of each kind are also bounded across all lanes, so that any
// number of credentials' viewers opening at once keep only a few
// processors busy and the listeners' own threads answer meanwhile. A seat
// given back goes to the lane holding the fewest seats of its kind (among
// those, the one whose next in line asked first), so that a lane that asks while
// others are busy waits for the next seat to come free, never behind
// another lane's queue.
//
// A session first takes a seat, then counts what the work holds and hands
// the work to the lanes' workers, and gives the seat back once the work is
// done: a session that waits for a seat holds nothing yet. The workers are
// shared by every lane and made as they are needed. Plain C++ (no Asio);
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "api_http/blocking_pool.h"

namespace quorvane::api_http {

enum class LaneWork : std::uint8_t {
  Live = 0,    // output of a session that has caught up with its tab
  Replay = 1,  // a preview; output of a session that has not caught up yet
};

struct LaneLimits {
  // Jobs of each kind one lane runs at a time.
  std::size_t live = 2;
  std::size_t replay = 2;
  // Jobs of each kind all lanes together run at a time.
  std::size_t live_total = 2;
  std::size_t replay_total = 2;
  // Workers of all lanes together; beyond it jobs wait in order.
  std::size_t workers = 2;
};

// Seats for live work, per lane and in all: one per processor (at least
// four), so that as many live viewers as the machine has processors make
// their frames at once (a viewer's own frames are made one at a time, and
// viewers at one position share theirs).
std::size_t live_seats();
// Seats for replays: viewers opening together under one credential render
// and catch up two at a time, and all credentials' together one per two
// processors (at least two).
inline constexpr std::size_t kReplaySeatsPerLane = 2;
std::size_t replay_seats_in_all();
// The lanes' workers together.
inline constexpr std::size_t kMaxLaneWorkers = 256;

// The figures above.
LaneLimits default_lane_limits();

class SessionLanes {
  struct State;

 public:
  // The right to run one job of its kind in its lane, given back when it is
  // destroyed (or reset). Movable; empty once moved from.
  class Seat {
   public:
    Seat() = default;
    Seat(Seat&& other) noexcept { *this = std::move(other); }
    Seat& operator=(Seat&& other) noexcept;
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;
    ~Seat() { reset(); }
    explicit operator bool() const { return state_ != nullptr; }
    void reset();

   private:
    friend class SessionLanes;
    std::shared_ptr<State> state_;
    std::string lane_;
    LaneWork kind_ = LaneWork::Live;
  };

  // A move-only call that receives a granted seat.
  class Grant {
   public:
    Grant() = default;
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Grant>>>
    Grant(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
    void operator()(Seat seat) { impl_->run(std::move(seat)); }
    explicit operator bool() const { return impl_ != nullptr; }

   private:
    struct Base {
      virtual ~Base() = default;
      virtual void run(Seat seat) = 0;
    };
    template <class F>
    struct Impl : Base {
      explicit Impl(F&& f) : fn(std::move(f)) {}
      explicit Impl(const F& f) : fn(f) {}
      void run(Seat seat) override { fn(std::move(seat)); }
      F fn;
    };
    std::unique_ptr<Base> impl_;
  };

  explicit SessionLanes(LaneLimits limits = default_lane_limits());
  ~SessionLanes();  // shutdown()

  SessionLanes(const SessionLanes&) = delete;
  SessionLanes& operator=(const SessionLanes&) = delete;

  // Asks for a seat of `kind` in the lane named `lane`. `granted` is called
  // once with the seat: at once, on this thread, when one is free; else on
  // the thread that gives one back. A lane's live work is granted in the
  // order asked; its replays in the order their sessions came (`since`,
  // the asker's place among sessions; equal places in the order asked), so
  // that a viewer whose replay began finishes it before viewers that came
  // after it start theirs: one credential's viewers opening together are
  // served one after another, never all of them only at the end. It must
  // only hand the seat on (post it to its owner), never work there. After
  // shutdown() it is destroyed unrun, on the calling thread and outside
  // any lock.
  void ask(const std::string& lane, LaneWork kind, Grant granted, std::uint64_t since = 0);

  // Where a seat's holder runs its job; also the way other session work
  // that belongs to no credential (none waits for it) reaches a worker.
  BlockingPool& workers() { return workers_; }

  // Drops every waiting grant (destroyed on the calling thread, outside any
  // lock), lets running jobs finish and joins every worker; seats given
  // back later change nothing. Idempotent.
  void shutdown();

  // Seats of `kind` held in `lane` now, and grants waiting there (tests).
  std::size_t held(const std::string& lane, LaneWork kind) const;
  std::size_t waiting(const std::string& lane, LaneWork kind) const;

 private:
  struct Waiting {
    std::uint64_t order = 0;  // when it asked, among all askers
    std::uint64_t since = 0;  // its session's place (replays)
    Grant grant;
  };
  struct Lane {
    std::size_t held[2] = {0, 0};
    std::deque<Waiting> waiting[2];
    bool idle() const { return !held[0] && !held[1] && waiting[0].empty() && waiting[1].empty(); }
  };
  struct State {
    LaneLimits limits;
    mutable std::mutex mu;
    bool stopping = false;
    std::map<std::string, Lane> lanes;
    std::size_t held_total[2] = {0, 0};
    std::uint64_t asked = 0;
    std::size_t limit(LaneWork kind) const { return kind == LaneWork::Live ? limits.live : limits.replay; }
    std::size_t limit_total(LaneWork kind) const {
      return kind == LaneWork::Live ? limits.live_total : limits.replay_total;
    }
  };
  static void give_back(const std::shared_ptr<State>& state, const std::string& lane, LaneWork kind);
  static Seat make_seat(const std::shared_ptr<State>& state, const std::string& lane, LaneWork kind);

  std::shared_ptr<State> state_;
  BlockingPool workers_;
};

}  // namespace quorvane::api_http
