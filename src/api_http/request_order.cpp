/*
 * Gives each request a numbered turn in a Line shared through weak pointers. A turn that leaves
 * either advances front or is recorded in left_early. front then skips every early-left number
 * that follows, and the wake stored for the new front runs.
 */
#include "api_http/request_order.h"

namespace quorvane::api_http {

bool RequestOrder::Turn::first() const {
  const std::shared_ptr<Line> line = line_.lock();
  return !line || line->front == number_;
}

void RequestOrder::Turn::release() {
  const std::shared_ptr<Line> line = std::exchange(line_, {}).lock();
  if (line) line->left(number_);
}

RequestOrder::Turn RequestOrder::enter() { return Turn(line_, line_->next++); }

void RequestOrder::when_first(const Turn& turn, std::function<void()> wake) {
  // Ignored for a turn of another or destroyed order, or one already first. A second call for the
  // same turn replaces the earlier wake.
  if (turn.line_.lock() != line_ || turn.first()) return;
  line_->wakes[turn.number_] = std::move(wake);
}

void RequestOrder::Line::left(std::uint64_t number) {
  wakes.erase(number);
  if (number != front) {
    left_early.insert(number);
    return;
  }
  ++front;
  while (!left_early.empty() && *left_early.begin() == front) {
    left_early.erase(left_early.begin());
    ++front;
  }
  if (front == next) return;
  const auto it = wakes.find(front);
  if (it == wakes.end()) return;
  std::function<void()> wake = std::move(it->second);
  wakes.erase(it);
  if (wake) wake();
}

}  // namespace quorvane::api_http
