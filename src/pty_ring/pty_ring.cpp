#include "pty_ring/pty_ring.h"

#include <algorithm>
#include <cstring>

#include "lib/zlib_util.h"

namespace quorvane::pty_ring {
namespace {

std::size_t first_room(std::uint64_t capacity) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(capacity, kFirstRoomMax));
}

SharedCounter new_counter() { return std::make_shared<std::atomic<std::uint64_t>>(0); }

// Scratch for inflating the one chunk a read starts inside.
std::vector<std::uint8_t>& inflate_scratch() {
  thread_local std::vector<std::uint8_t> scratch;
  return scratch;
}

}  // namespace

PtyRing::PtyRing(std::uint64_t capacity)
    : live_(first_room(capacity)),
      output_notify_(std::make_shared<OutputNotifier>()),
      viewers_(new_counter()),
      heartbeat_ms_(new_counter()),
      output_end_(new_counter()),
      capacity_(std::max<std::uint64_t>(capacity, 1)) {}

void PtyRing::seal() {
  if (capacity_ <= kSealMinCapacity || live_.size() <= kSealThreshold) return;
  while (live_.size() > kSealThreshold) {
    SealedChunk chunk;
    chunk.raw_len = kSealBlock;
    // A compressor error leaves the bytes empty; the chunk still counts its
    // raw length so offsets stay right.
    (void)lib::raw_deflate(lib::ByteSpan(live_.data(), kSealBlock), kSealLevel, chunk.compressed);
    chunks_.push_back(std::move(chunk));
    live_.drop_front(kSealBlock);
    sealed_len_ += kSealBlock;
  }
}

void PtyRing::evict_excess() {
  const std::uint64_t held = live_.size() + sealed_len_;
  if (held <= capacity_) return;
  std::uint64_t excess = held - capacity_;
  while (excess > 0 && !chunks_.empty()) {
    const std::uint64_t raw = chunks_.front().raw_len;
    chunks_.pop_front();
    sealed_len_ -= raw;
    evicted_ += raw;
    excess = raw >= excess ? 0 : excess - raw;
  }
  if (excess > 0) {
    live_.drop_front(static_cast<std::size_t>(excess));
    evicted_ += excess;
  }
}

void PtyRing::push(std::span<const std::uint8_t> bytes) {
  const std::uint64_t n = bytes.size();
  if (n < capacity_) {
    live_.append(bytes.data(), bytes.size());
    seal();
    evict_excess();
  } else {
    evicted_ += sealed_len_ + live_.size() + (n - capacity_);
    chunks_.clear();
    sealed_len_ = 0;
    live_.clear();
    live_.append(bytes.data() + (n - capacity_), static_cast<std::size_t>(capacity_));
    seal();
  }
  // Only a store that sealed can have a tail far larger than it keeps.
  if (!chunks_.empty()) live_.shrink_if_oversized(2 * kSealThreshold);
  output_end_->store(end(), std::memory_order_release);
  if (n > 0 && viewers_->load(std::memory_order_acquire) > 0) {
    output_notify_->notify_all();
  } else {
    frame_cache_.reset();
  }
}

std::vector<std::uint8_t> PtyRing::read_from(std::uint64_t offset) const {
  std::vector<std::uint8_t> out;
  const std::uint64_t stop = end();
  if (offset >= stop) return out;
  const std::uint64_t from = std::max(offset, evicted_);
  const std::uint64_t tail_start = evicted_ + sealed_len_;
  if (from >= tail_start) {
    const std::uint8_t* p = live_.data() + (from - tail_start);
    out.assign(p, live_.data() + live_.size());
    return out;
  }
  out.resize(static_cast<std::size_t>(stop - from));
  std::size_t pos = 0;
  std::uint64_t chunk_start = evicted_;
  for (const SealedChunk& c : chunks_) {
    const std::uint64_t chunk_end = chunk_start + c.raw_len;
    if (chunk_end <= from) {
      chunk_start = chunk_end;
      continue;
    }
    if (from <= chunk_start) {
      pos += lib::raw_inflate_into(c.compressed, out.data() + pos, c.raw_len);
    } else {
      // The read begins inside this chunk: inflate it whole, keep the part
      // from the offset on. A damaged chunk too short to reach the offset
      // contributes nothing.
      std::vector<std::uint8_t>& scratch = inflate_scratch();
      scratch.resize(c.raw_len);
      const std::size_t got = lib::raw_inflate_into(c.compressed, scratch.data(), c.raw_len);
      const std::size_t skip = static_cast<std::size_t>(from - chunk_start);
      if (got > skip) {
        std::memcpy(out.data() + pos, scratch.data() + skip, got - skip);
        pos += got - skip;
      }
    }
    chunk_start = chunk_end;
  }
  if (!live_.empty()) {
    std::memcpy(out.data() + pos, live_.data(), live_.size());
    pos += live_.size();
  }
  out.resize(pos);
  return out;
}

void PtyRing::replace_chunk_bytes_for_test(std::size_t index, std::vector<std::uint8_t> bytes) {
  if (index < chunks_.size()) chunks_[index].compressed = std::move(bytes);
}

SharedPtyRing::SharedPtyRing(PtyRing ring)
    : ring_(std::move(ring)),
      output_notify_(ring_.output_notify()),
      viewers_(ring_.viewers()),
      heartbeat_ms_(ring_.heartbeat_ms()),
      output_end_(ring_.output_end()) {}

std::uint64_t SharedPtyRing::hand_over() {
  std::uint64_t end = 0;
  // Under the lock, so no push slips in between the end read and the limit.
  (void)with([&](PtyRing& ring) {
    end = ring.end();
    viewer_limit_.store(end, std::memory_order_release);
  });
  return end;
}

PtyRing pty_ring_new(std::uint64_t capacity) { return PtyRing(capacity); }

void pty_ring_push(PtyRing& ring, std::span<const std::uint8_t> bytes) { ring.push(bytes); }

std::vector<std::uint8_t> pty_ring_read_from(const PtyRing& ring, std::uint64_t offset) {
  return ring.read_from(offset);
}

std::uint64_t pty_ring_total_len(SharedPtyRing& ring) {
  std::uint64_t end = 0;
  if (!ring.with([&](PtyRing& r) { end = r.end(); })) return 0;
  return end;
}

PtyRingHandle make_shared_ring(std::uint64_t capacity) {
  return std::make_shared<SharedPtyRing>(PtyRing(capacity));
}

}  // namespace quorvane::pty_ring
