/*
 * Counts held answers; the stop callback runs once, when the count reaches zero after stop(),
 * either inside stop() itself or in the answered() call that releases the last hold.
 */
#include "api_http/answers_in_flight.h"

namespace quorvane::api_http {

AnswersInFlight::Hold AnswersInFlight::begin() {
  ++held_;
  return Hold(this);
}

void AnswersInFlight::stop(std::function<void()> none_left) {
  stopping_ = true;
  none_left_ = std::move(none_left);
  if (held_ == 0 && none_left_) std::exchange(none_left_, nullptr)();
}

void AnswersInFlight::answered() {
  if (held_ > 0) --held_;
  if (held_ == 0 && stopping_ && none_left_) std::exchange(none_left_, nullptr)();
}

}  // namespace quorvane::api_http
