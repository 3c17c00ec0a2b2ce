/*
 * Counts the held tickets under a mutex: ticket() adds one, a ticket's first release subtracts one
 * and wakes wait(), which returns once the count is zero or the bound has passed.
 */
#include "api_http/listener_closings.h"

namespace quorvane::api_http {

void ListenerClosings::Ticket::release() {
  std::shared_ptr<ListenerClosings> owner;
  {
    std::lock_guard lock(mu_);
    // Taking owner_ out under the lock turns every later release, the destructor's included, into
    // a no-op.
    owner = std::move(owner_);
  }
  if (owner) owner->released();
}

std::shared_ptr<ListenerClosings::Ticket> ListenerClosings::ticket() {
  {
    std::lock_guard lock(mu_);
    ++held_;
  }
  return std::make_shared<Ticket>(shared_from_this());
}

void ListenerClosings::released() {
  std::lock_guard lock(mu_);
  --held_;
  cv_.notify_all();
}

bool ListenerClosings::wait(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [this] { return held_ == 0; });
}

}  // namespace quorvane::api_http
