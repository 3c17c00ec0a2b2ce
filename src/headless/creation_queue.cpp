#include "headless/creation_queue.h"

#include <algorithm>
#include <iterator>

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

std::size_t CreationQueue::waiting_before(std::uint64_t order) const {
  // Only creations made ahead of slower ones count any: in the usual case
  // the first waiting one is `order` itself or later.
  return static_cast<std::size_t>(std::distance(waiting.begin(), waiting.lower_bound(order)));
}

void CreationQueue::made(std::uint64_t order, const std::string& tab_id) {
  if (!waiting.empty() && waiting.begin()->first < order) {
    const auto at = std::lower_bound(made_ahead.begin(), made_ahead.end(), order,
                                     [](const auto& entry, std::uint64_t o) { return entry.first < o; });
    made_ahead.emplace(at, order, tab_id);
  }
  // A tab made ahead matters only while a creation asked before it waits.
  const std::uint64_t first_waiting = waiting.empty() ? next_order : waiting.begin()->first;
  while (!made_ahead.empty() && made_ahead.front().first < first_waiting) made_ahead.pop_front();
}

std::size_t CreationQueue::place_of(
    std::uint64_t order, std::size_t end,
    const std::function<std::optional<std::size_t>(const std::string&)>& index_of) const {
  for (const auto& [made_order, tab_id] : made_ahead) {
    if (made_order < order) continue;
    if (const std::optional<std::size_t> index = index_of(tab_id)) return *index;
  }
  return end;
}

}  // namespace quorvane::headless
