/*
 * Sums the bytes held by each retired store that is still alive, taking that store's own lock
 * inside mu_. After every add it trims the excess through drop_oldest, starting with the oldest
 * store, until the total is back within capacity_.
 */
#include "pty_ring/retired_stores.h"

#include <algorithm>

namespace quorvane::pty_ring {
namespace {

// A store marked unusable runs nothing and so counts as 0 bytes.
std::uint64_t held_by(SharedPtyRing& store) {
  std::uint64_t n = 0;
  (void)store.with([&](PtyRing& r) { n = r.end() - r.start(); });
  return n;
}

}  // namespace

std::uint64_t RetiredStores::held_locked() {
  std::uint64_t sum = 0;
  for (const auto& weak : stores_) {
    if (auto store = weak.lock()) sum += held_by(*store);
  }
  return sum;
}

void RetiredStores::add(const PtyRingHandle& store) {
  std::lock_guard<std::mutex> g(mu_);
  std::erase_if(stores_, [](const std::weak_ptr<SharedPtyRing>& w) { return w.expired(); });
  stores_.push_back(store);
  const std::uint64_t sum = held_locked();
  std::uint64_t excess = sum > capacity_ ? sum - capacity_ : 0;
  for (auto it = stores_.begin(); it != stores_.end() && excess > 0; ++it) {
    auto held = it->lock();
    if (!held) continue;
    std::uint64_t dropped = 0;
    (void)held->with([&](PtyRing& r) { dropped = r.drop_oldest(excess); });
    // A store may drop more than asked (whole chunks) or less (it held less). min keeps excess
    // from wrapping below zero, and any shortfall carries over to the next store.
    excess -= std::min(dropped, excess);
  }
}

std::uint64_t RetiredStores::held() {
  std::lock_guard<std::mutex> g(mu_);
  return held_locked();
}

}  // namespace quorvane::pty_ring
