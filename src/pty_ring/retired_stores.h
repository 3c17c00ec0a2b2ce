// The stores a tab has moved on from, kept for the viewers still reading
// them. Together they hold at most one store's capacity: when a newly
// retired store brings the sum over it, the oldest bytes go first, store by
// store, as they would within one full store. A viewer that never reads thus
// pins no more than that, however many times the tab moves on.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "pty_ring/pty_ring.h"

namespace quorvane::pty_ring {

class RetiredStores {
 public:
  explicit RetiredStores(std::uint64_t capacity) : capacity_(capacity) {}

  // Adds the newest retired store (it takes no more output) and drops the
  // oldest bytes until the stores still held stay within the capacity.
  void add(const PtyRingHandle& store);

  // Bytes held by the retired stores still alive.
  std::uint64_t held();

 private:
  std::uint64_t held_locked();

  std::mutex mu_;
  // Oldest first. A store no viewer needs any more is gone by itself (the
  // viewers' and the links' references are what keep it).
  std::deque<std::weak_ptr<SharedPtyRing>> stores_;
  std::uint64_t capacity_;
};

}  // namespace quorvane::pty_ring
