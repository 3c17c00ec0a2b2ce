// The uncompressed tail of an output store: a byte queue that appends at the
// back, drops at the front, and hands its front block over for sealing.
//
// A small tail lives in one growing buffer (an idle tab pays for little).
// Once it outgrows a block it is kept in pages of one block each, taken from
// the sealer's job memory: appends copy straight into the last page, and a
// whole page at the front becomes the sealing job itself, so a byte is
// copied once on its way from the writer to the compressor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pty_ring/byte_queue.h"
#include "pty_ring/sealer.h"

namespace quorvane::pty_ring {

class LiveTail {
 public:
  // Allocates room for `first_room` bytes at once (none when 0).
  explicit LiveTail(std::size_t first_room);

  LiveTail(LiveTail&&) noexcept = default;
  LiveTail& operator=(LiveTail&&) noexcept = default;

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // Bytes of memory held for the tail.
  std::size_t room() const;
  // True once the tail is kept in pages.
  bool paged() const { return !pages_.empty(); }

  void append(const std::uint8_t* bytes, std::size_t n);
  // Drops min(n, size()) bytes from the front.
  void drop_front(std::size_t n);
  // Drops every byte (and every page).
  void clear();
  // Copies the `n` bytes from position `pos` to `out`; pos + n <= size().
  void copy_out(std::size_t pos, std::size_t n, std::uint8_t* out) const;

  // Removes the first kSealBlock bytes (size() >= kSealBlock) and returns a
  // job whose block holds them: the front page itself when it starts the
  // tail and is full, else a fresh job they are copied into.
  SealJobPtr take_front_block();

 private:
  void to_pages();
  void add_page();

  // While `pages_` is empty, the tail's bytes are here.
  ByteQueue small_;
  // Pages of kSealBlock bytes: all but the last are full. A handful at most
  // once sealing keeps up; a vector allocates nothing while empty.
  std::vector<SealJobPtr> pages_;
  std::size_t head_ = 0;  // bytes already dropped from the first page
  std::size_t fill_ = 0;  // bytes written into the last page
};

}  // namespace quorvane::pty_ring
