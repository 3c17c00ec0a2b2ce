/*
 * Counts the queued creations that hold room. Each reservation shares a Hold whose destructor
 * decrements the count once, when the last copy goes.
 */
#include "daemon_state/creation_reservations.h"

namespace quorvane::daemon_state {

struct CreationReservation::Hold {
  explicit Hold(std::shared_ptr<CreationReservations> c) : cell(std::move(c)) {}
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() { cell->release_one(); }
  std::shared_ptr<CreationReservations> cell;
};

std::optional<CreationReservation> CreationReservations::reserve(const std::function<bool(std::uint64_t)>& admit) {
  std::lock_guard<std::mutex> g(mu_);
  // admit runs under the same mutex that release_one takes, so the count it sees cannot change
  // before the increment.
  if (!admit(held_)) return std::nullopt;
  ++held_;
  CreationReservation r;
  r.hold_ = std::make_shared<CreationReservation::Hold>(shared_from_this());
  return r;
}

std::uint64_t CreationReservations::held() const {
  std::lock_guard<std::mutex> g(mu_);
  return held_;
}

void CreationReservations::release_one() {
  std::lock_guard<std::mutex> g(mu_);
  if (held_ > 0) --held_;
}

}  // namespace quorvane::daemon_state
