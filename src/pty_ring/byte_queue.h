// A double-ended byte queue over one contiguous buffer: appends copy at the
// back, drops advance the front, and the held bytes are always contiguous.
// Appends cost one copy; the occasional compaction or growth is amortised
// over the bytes appended. A store's tail keeps its first bytes in one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorvane::pty_ring {

class ByteQueue {
 public:
  // Allocates room for `first_room` bytes at once (none when 0).
  explicit ByteQueue(std::size_t first_room);

  ByteQueue(ByteQueue&&) noexcept = default;
  ByteQueue& operator=(ByteQueue&&) noexcept = default;

  std::size_t size() const { return tail_ - head_; }
  bool empty() const { return tail_ == head_; }
  // Room of the current allocation, in bytes.
  std::size_t room() const { return cap_; }
  const std::uint8_t* data() const { return buf_.get() + head_; }

  void append(const std::uint8_t* bytes, std::size_t n);
  // Drops min(n, size()) bytes from the front.
  void drop_front(std::size_t n);
  void clear() { head_ = tail_ = 0; }

 private:
  void reallocate(std::size_t new_cap);

  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
};

}  // namespace quorvane::pty_ring
