/*
 * Counts waiting routes daemon-wide and per connection under one mutex. Each granted seat holds
 * the counter through a shared pointer and gives its place back when destroyed or moved over.
 */
#include "daemon_state/change_waits.h"

namespace quorvane::daemon_state {

void ChangeWaits::Seat::release() {
  if (waits_) waits_->give_back(connection_);
  waits_.reset();
}

std::optional<ChangeWaits::Seat> ChangeWaits::take(std::uint64_t connection) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (total_ >= max_total_) return std::nullopt;
    if (connection != 0) {
      // operator[] creates the connection's count at zero on first use; give_back erases it again
      // once it falls back to zero.
      std::size_t& mine = per_connection_[connection];
      if (mine >= max_per_connection_) return std::nullopt;
      ++mine;
    }
    ++total_;
  }
  return Seat(shared_from_this(), connection);
}

std::size_t ChangeWaits::waiting() const {
  std::lock_guard<std::mutex> g(mu_);
  return total_;
}

void ChangeWaits::give_back(std::uint64_t connection) {
  std::lock_guard<std::mutex> g(mu_);
  if (total_ > 0) --total_;
  if (connection == 0) return;
  auto it = per_connection_.find(connection);
  if (it == per_connection_.end()) return;
  if (--it->second == 0) per_connection_.erase(it);
}

}  // namespace quorvane::daemon_state
