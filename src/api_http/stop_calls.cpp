#include "api_http/stop_calls.h"

namespace quorvane::api_http {

StopCalls::Entry StopCalls::add(std::function<void()> call) {
  if (stopped_) {
    if (call) call();
    return Entry();
  }
  const std::uint64_t id = next_++;
  calls_.emplace(id, std::move(call));
  return Entry(this, id);
}

void StopCalls::stop() {
  if (stopped_) return;
  stopped_ = true;
  // Taken out first: a call that takes back an entry finds it gone.
  std::map<std::uint64_t, std::function<void()>> calls = std::exchange(calls_, {});
  for (auto& [id, call] : calls) {
    if (call) call();
  }
}

}  // namespace quorvane::api_http
