/*
 * Keeps the tail in the small queue until an append would take it past one block, then moves it
 * once into pages of job memory. From then on, appends fill the last page, and drops advance head_
 * and erase passed pages. The front block leaves either as its own page or as a copy. size,
 * copy_out and drop_front all read a position as head_ plus an offset across full pages.
 */
#include "pty_ring/live_tail.h"

#include <algorithm>
#include <cstring>

namespace quorvane::pty_ring {

LiveTail::LiveTail(std::size_t first_room) : small_(first_room) {}

std::size_t LiveTail::size() const {
  if (pages_.empty()) return small_.size();
  // Every page but the last is full. With 3 pages, fill_ 100 and head_ 40, the size is 2 blocks +
  // 100 − 40.
  return (pages_.size() - 1) * kSealBlock + fill_ - head_;
}

std::size_t LiveTail::room() const { return small_.room() + pages_.size() * kSealBlock; }

void LiveTail::add_page() {
  pages_.push_back(make_seal_job());
  fill_ = 0;
}

void LiveTail::to_pages() {
  // The one copy of the bytes held so far (at most one block); the growing
  // buffer is given back.
  add_page();
  const std::size_t held = small_.size();
  if (held > 0) std::memcpy(pages_.back()->raw.data(), small_.data(), held);
  fill_ = held;
  head_ = 0;
  // Assigning a zero-room queue frees the growing buffer.
  small_ = ByteQueue(0);
}

void LiveTail::append(const std::uint8_t* bytes, std::size_t n) {
  if (n == 0) return;
  if (pages_.empty()) {
    if (small_.size() + n <= kSealBlock) {
      small_.append(bytes, n);
      return;
    }
    to_pages();
  }
  while (n > 0) {
    if (fill_ == kSealBlock) add_page();
    const std::size_t k = std::min<std::size_t>(n, kSealBlock - fill_);
    std::memcpy(pages_.back()->raw.data() + fill_, bytes, k);
    fill_ += k;
    bytes += k;
    n -= k;
  }
}

void LiveTail::drop_front(std::size_t n) {
  if (pages_.empty()) {
    small_.drop_front(n);
    return;
  }
  head_ += std::min(n, size());
  // Pages that head_ has passed are erased, but the last page always stays because it takes the
  // appends.
  const std::size_t gone = std::min(head_ / kSealBlock, pages_.size() - 1);
  if (gone > 0) {
    pages_.erase(pages_.begin(), pages_.begin() + static_cast<std::ptrdiff_t>(gone));
    head_ -= gone * kSealBlock;
  }
  // An emptied last page is written again from its start.
  if (pages_.size() == 1 && head_ == fill_) head_ = fill_ = 0;
}

void LiveTail::clear() {
  small_.clear();
  pages_.clear();
  head_ = fill_ = 0;
}

void LiveTail::copy_out(std::size_t pos, std::size_t n, std::uint8_t* out) const {
  if (pages_.empty()) {
    if (n > 0) std::memcpy(out, small_.data() + pos, n);
    return;
  }
  // Each step copies up to the end of the current page, so only the first page is entered at an
  // offset.
  std::size_t at = head_ + pos;
  std::size_t page = at / kSealBlock;
  std::size_t off = at % kSealBlock;
  while (n > 0) {
    const std::size_t k = std::min<std::size_t>(n, kSealBlock - off);
    std::memcpy(out, pages_[page]->raw.data() + off, k);
    out += k;
    n -= k;
    ++page;
    off = 0;
  }
}

SealJobPtr LiveTail::take_front_block() {
  // A full front page with nothing dropped becomes the job itself, without a copy. A single page
  // is copied instead, since appends still need a last page.
  if (head_ == 0 && pages_.size() > 1) {
    SealJobPtr job = std::move(pages_.front());
    pages_.erase(pages_.begin());
    return job;
  }
  SealJobPtr job = make_seal_job();
  copy_out(0, kSealBlock, job->raw.data());
  drop_front(kSealBlock);
  return job;
}

}  // namespace quorvane::pty_ring
