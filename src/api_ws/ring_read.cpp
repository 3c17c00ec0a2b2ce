#include "api_ws/ring_read.h"

#include <algorithm>
#include <cstring>

#include "lib/zlib_util.h"

namespace quorvane::api_ws {

RingCopy copy_for_read(const pty_ring::PtyRing& ring, std::uint64_t offset) {
  RingCopy c;
  const std::uint64_t end = ring.end();
  c.from = std::max(offset, ring.start());
  if (c.from >= end) {
    c.from = end;
    return c;
  }
  const std::uint64_t tail_start = ring.start() + ring.sealed_len();
  if (c.from < tail_start) {
    std::uint64_t chunk_start = ring.start();
    for (const auto& chunk : ring.chunks()) {
      const std::uint64_t chunk_end = chunk_start + chunk.raw_len;
      if (chunk_end > c.from) {
        if (c.chunks.empty()) c.first_chunk_start = chunk_start;
        c.chunks.push_back(chunk);
      }
      chunk_start = chunk_end;
    }
  }
  c.tail = ring.read_from(std::max(c.from, tail_start));
  return c;
}

std::vector<std::uint8_t> assemble(RingCopy&& c) {
  if (c.chunks.empty()) return std::move(c.tail);
  const std::uint64_t skip = c.from - c.first_chunk_start;
  std::uint64_t total = c.tail.size();
  for (const auto& chunk : c.chunks) total += chunk.raw_len;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(total - skip));
  std::size_t pos = 0;
  for (std::size_t i = 0; i < c.chunks.size(); ++i) {
    const auto& chunk = c.chunks[i];
    if (i == 0 && skip > 0) {
      // The read begins inside this chunk; a damaged chunk too short to
      // reach the offset contributes nothing.
      std::vector<std::uint8_t> scratch(chunk.raw_len);
      const std::size_t got = lib::raw_inflate_into(chunk.compressed, scratch.data(), chunk.raw_len);
      if (got > skip) {
        std::memcpy(out.data(), scratch.data() + skip, got - skip);
        pos = got - skip;
      }
    } else {
      pos += lib::raw_inflate_into(chunk.compressed, out.data() + pos, chunk.raw_len);
    }
  }
  if (!c.tail.empty()) {
    std::memcpy(out.data() + pos, c.tail.data(), c.tail.size());
    pos += c.tail.size();
  }
  out.resize(pos);
  return out;
}

}  // namespace quorvane::api_ws
