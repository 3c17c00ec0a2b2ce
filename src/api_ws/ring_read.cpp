/*
 * Splits a store read into a copy under the lock and an assembly without it. copy_for_read picks
 * the sealed chunks overlapping the range plus the raw tail, and assemble_into inflates only the
 * needed part of each chunk and appends the tail.
 */
#include "api_ws/ring_read.h"

#include <algorithm>
#include <cstring>

namespace quorvane::api_ws {

RingCopy copy_for_read(const pty_ring::PtyRing& ring, std::uint64_t offset, std::uint64_t max_bytes) {
  RingCopy c;
  const std::uint64_t end = ring.end();
  c.from = std::max(offset, ring.start());
  // An offset at or past the end yields an empty range at the end.
  if (c.from >= end) {
    c.from = end;
    c.to = end;
    return c;
  }
  c.to = end - c.from > max_bytes ? c.from + max_bytes : end;
  // Bytes before tail_start live in sealed chunks, and those after it in the raw tail.
  const std::uint64_t tail_start = ring.start() + ring.sealed_len();
  if (c.from < tail_start) {
    std::uint64_t chunk_start = ring.start();
    for (const auto& chunk : ring.chunks()) {
      if (chunk_start >= c.to) break;
      const std::uint64_t chunk_end = chunk_start + chunk.raw_len;
      if (chunk_end > c.from) {
        if (c.chunks.empty()) c.first_chunk_start = chunk_start;
        c.chunks.push_back(chunk);
      }
      chunk_start = chunk_end;
    }
  }
  if (c.to > tail_start) {
    c.tail = ring.read_from(std::max(c.from, tail_start));
    // read_from returns everything up to the store's end, and the resize trims that to `to`.
    c.tail.resize(static_cast<std::size_t>(c.to - std::max(c.from, tail_start)));
  }
  return c;
}

void assemble_into(const RingCopy& c, std::vector<std::uint8_t>& out) {
  out.clear();
  if (c.chunks.empty()) {
    out.insert(out.end(), c.tail.begin(), c.tail.end());
    return;
  }
  // Sized to the range first so that each chunk inflates straight into place; the final resize
  // keeps only what was written.
  out.resize(static_cast<std::size_t>(c.to - c.from));
  std::size_t pos = 0;
  std::uint64_t chunk_start = c.first_chunk_start;
  for (const auto& chunk : c.chunks) {
    const std::uint64_t chunk_end = chunk_start + chunk.raw_len;
    const std::uint64_t skip = c.from > chunk_start ? c.from - chunk_start : 0;
    const std::uint64_t want_end = std::min(chunk_end, c.to) - chunk_start;
    pos += pty_ring::chunk_read(chunk, static_cast<std::size_t>(skip), static_cast<std::size_t>(want_end),
                                out.data() + pos);
    chunk_start = chunk_end;
  }
  if (!c.tail.empty()) {
    std::memcpy(out.data() + pos, c.tail.data(), c.tail.size());
    pos += c.tail.size();
  }
  out.resize(pos);
}

std::vector<std::uint8_t> assemble(RingCopy&& c) {
  // With no chunks the tail already is the whole range, so it is moved out as it stands.
  if (c.chunks.empty()) return std::move(c.tail);
  std::vector<std::uint8_t> out;
  assemble_into(c, out);
  return out;
}

}  // namespace quorvane::api_ws
