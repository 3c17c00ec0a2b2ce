#include "pty_ring/byte_queue.h"

#include <algorithm>
#include <cstring>

namespace quorvane::pty_ring {

ByteQueue::ByteQueue(std::size_t first_room) {
  if (first_room > 0) {
    buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(first_room);
    cap_ = first_room;
  }
}

void ByteQueue::reallocate(std::size_t new_cap) {
  const std::size_t len = size();
  auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(new_cap);
  if (len > 0) std::memcpy(fresh.get(), buf_.get() + head_, len);
  buf_ = std::move(fresh);
  cap_ = new_cap;
  head_ = 0;
  tail_ = len;
}

void ByteQueue::append(const std::uint8_t* bytes, std::size_t n) {
  if (n == 0) return;
  if (tail_ + n > cap_) {
    const std::size_t len = size();
    if (len + n <= cap_ && head_ >= len) {
      // The dead space in front is at least as large as the live bytes, so
      // this move is paid for by the bytes dropped since the last one.
      if (len > 0) std::memmove(buf_.get(), buf_.get() + head_, len);
      head_ = 0;
      tail_ = len;
    } else {
      reallocate(std::max(cap_ * 2, len + n));
    }
  }
  std::memcpy(buf_.get() + tail_, bytes, n);
  tail_ += n;
}

void ByteQueue::drop_front(std::size_t n) {
  head_ += std::min(n, size());
  if (head_ == tail_) head_ = tail_ = 0;
}

}  // namespace quorvane::pty_ring
