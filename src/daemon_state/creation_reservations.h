// Room held for tabs that were promised but have not started yet. A tab
// creation answered "queued" holds its share of the free descriptors from
// that answer until the request step has started the tab (whose own
// descriptors are then open and counted as such) or dropped the request, so
// that creations queued faster than the step starts them are never promised
// more room than there is.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace quorvane::daemon_state {

class CreationReservations;

// One queued creation's hold. Copies share it; it ends when the last copy
// is released or destroyed. A default one holds nothing.
class CreationReservation {
 public:
  CreationReservation() = default;
  void release() { hold_.reset(); }
  bool held() const { return hold_ != nullptr; }

 private:
  friend class CreationReservations;
  struct Hold;
  std::shared_ptr<Hold> hold_;
};

class CreationReservations : public std::enable_shared_from_this<CreationReservations> {
 public:
  // Under the cell's own lock: calls `admit` with how many creations hold
  // room now; when it answers true one more holds room and its hold is
  // returned, else none. `admit` may read the descriptors open: a hold ends
  // only under the same lock, so a tab's start is never counted twice nor
  // missed by one decision.
  std::optional<CreationReservation> reserve(const std::function<bool(std::uint64_t held)>& admit);

  // How many creations hold room now.
  std::uint64_t held() const;

 private:
  friend struct CreationReservation::Hold;
  void release_one();

  mutable std::mutex mu_;
  std::uint64_t held_ = 0;
};

}  // namespace quorvane::daemon_state
