// The route workers blocked waiting for a change's outcome. A listener's
// handler is synchronous, so a client waiting for its change holds a worker
// thread of the listener's pool meanwhile: the waits are bounded daemon-wide
// and per connection (an HTTP/2 connection may carry many requests at once),
// and a change beyond either bound is answered at once, unqueued, so the
// other requests on the listeners keep their workers.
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
// Why a change beyond those bounds was not taken.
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
