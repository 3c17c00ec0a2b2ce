/*
 * Keeps queued creations keyed by a rising order: push lists each as unlooked, look_started keeps
 * only the first bound, next_to_make scans in order for the next to build, and take removes it.
 */
#include "headless/creation_queue.h"

#include <utility>

namespace quorvane::headless {

std::uint64_t CreationQueue::push(QueuedCreation c) {
  const std::uint64_t order = next_order++;
  waiting.emplace(order, std::move(c));
  unlooked.push_back(order);
  return order;
}

void CreationQueue::look_started(std::uint64_t order, std::function<std::optional<Clock::time_point>()> bound) {
  auto it = waiting.find(order);
  if (it == waiting.end()) return;
  if (!it->second.first_bound) it->second.first_bound = std::move(bound);
}

std::optional<std::uint64_t> CreationQueue::next_to_make(Clock::time_point now,
                                                         const std::function<void(std::uint64_t)>& settle) {
  // Orders 0 (not ready, bound passed) and 1 (ready): 0 is passed over and 1 returned; before 0's
  // bound, nothing is.
  for (const auto& [order, c] : waiting) {
    if (!ready.count(order) && settle) settle(order);
    if (ready.count(order)) return order;
    // No bound yet means its look has not started, so every later creation waits.
    if (!c.first_bound) return std::nullopt;
    const std::optional<Clock::time_point> bound = c.first_bound();
    if (!bound || now < *bound) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<QueuedCreation> CreationQueue::take(std::uint64_t order) {
  // Cleared even when not waiting, so no stale ready entry stays behind.
  ready.erase(order);
  auto it = waiting.find(order);
  if (it == waiting.end()) return std::nullopt;
  QueuedCreation c = std::move(it->second);
  waiting.erase(it);
  return c;
}

}  // namespace quorvane::headless
