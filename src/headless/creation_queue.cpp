#include "headless/creation_queue.h"

#include <utility>

namespace quorvane::headless {

std::uint64_t CreationQueue::push(QueuedCreation c) {
  const std::uint64_t order = next_order++;
  waiting.emplace(order, std::move(c));
  unlooked.push_back(order);
  return order;
}

std::optional<QueuedCreation> CreationQueue::take(std::uint64_t order) {
  ready.erase(order);
  auto it = waiting.find(order);
  if (it == waiting.end()) return std::nullopt;
  QueuedCreation c = std::move(it->second);
  waiting.erase(it);
  return c;
}

}  // namespace quorvane::headless
