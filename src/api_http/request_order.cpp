#include "api_http/request_order.h"

namespace quorvane::api_http {

RequestOrder::Turn RequestOrder::enter() { return Turn(this, next_++); }

void RequestOrder::when_first(const Turn& turn, std::function<void()> wake) {
  if (turn.owner_ != this || turn.first()) return;
  wakes_[turn.number_] = std::move(wake);
}

void RequestOrder::left(std::uint64_t number) {
  wakes_.erase(number);
  if (number != front_) {
    left_early_.insert(number);
    return;
  }
  ++front_;
  while (!left_early_.empty() && *left_early_.begin() == front_) {
    left_early_.erase(left_early_.begin());
    ++front_;
  }
  if (front_ == next_) return;
  const auto it = wakes_.find(front_);
  if (it == wakes_.end()) return;
  std::function<void()> wake = std::move(it->second);
  wakes_.erase(it);
  if (wake) wake();
}

}  // namespace quorvane::api_http
