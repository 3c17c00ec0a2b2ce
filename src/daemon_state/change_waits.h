// The route workers blocked waiting for a change's outcome. A listener's
// handler is synchronous, so a client waiting for its change holds a worker
// thread of the listener's pool meanwhile: the waits are bounded daemon-wide
// and per connection (an HTTP/2 connection may carry many requests at once),
// and a change beyond either bound is answered at once, unqueued, so the
// other requests on the listeners keep their workers.
//
// Two holds, two lifetimes. A seat belongs to the waiting route: it is given
// back as soon as the route answers (the outcome, or 504 at the end of its
// wait, when its client may well have left). The change itself stays queued
// for its tab until the step applies or drops it, since a client that leaves
// does not cancel it; what it holds until then is its place among the
// tab's queued changes (kMaxQueuedChangesPerTab, shared_state.h's
// hold_change), so a tab whose clients keep giving up never gathers an
// unbounded backlog that every later change would wait behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace quorvane::daemon_state {

inline constexpr std::size_t kMaxWaitingChanges = 64;
inline constexpr std::size_t kMaxWaitingChangesPerConnection = 8;
// Most rebuilds (a cut, an allowlist, an SSH agent) queued for one tab and
// not applied yet. A rebuild may wait up to 2 s for the tab's programs to
// end before it is decided, so the last of eight is decided within 16 s,
// inside the 20 s a route waits for its outcome: a change taken is answered
// with what happened, not with 504, however slowly the tab's programs go.
inline constexpr std::size_t kMaxQueuedChangesPerTab = 8;
// Why a change beyond any of those bounds was not taken.
inline constexpr std::string_view kTooManyWaitingChanges =
    "too many changes are waiting for the daemon; the change was not applied, try again";

class ChangeWaits : public std::enable_shared_from_this<ChangeWaits> {
 public:
  explicit ChangeWaits(std::size_t max_total = kMaxWaitingChanges,
                       std::size_t max_per_connection = kMaxWaitingChangesPerConnection)
      : max_total_(max_total), max_per_connection_(max_per_connection) {}

  // One waiting route's place, given back when destroyed.
  class Seat {
   public:
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;
    Seat(Seat&& other) noexcept : waits_(std::move(other.waits_)), connection_(other.connection_) {}
    Seat& operator=(Seat&& other) noexcept {
      if (this != &other) {
        release();
        waits_ = std::move(other.waits_);
        connection_ = other.connection_;
      }
      return *this;
    }
    ~Seat() { release(); }

   private:
    friend class ChangeWaits;
    void release();
    Seat(std::shared_ptr<ChangeWaits> waits, std::uint64_t connection)
        : waits_(std::move(waits)), connection_(connection) {}
    std::shared_ptr<ChangeWaits> waits_;
    std::uint64_t connection_ = 0;
  };

  // A seat for a route on `connection` (0: not known, bounded daemon-wide
  // only), or none when a bound is reached.
  std::optional<Seat> take(std::uint64_t connection);

  std::size_t waiting() const;

 private:
  void give_back(std::uint64_t connection);

  const std::size_t max_total_;
  const std::size_t max_per_connection_;
  mutable std::mutex mu_;
  std::size_t total_ = 0;
  std::map<std::uint64_t, std::size_t> per_connection_;
};

}  // namespace quorvane::daemon_state
