// Reading a tab's output store with its lock held only for copies: the
// sealed (compressed) chunks a read needs are copied under the lock and
// inflated after it is released, so a viewer far behind never holds up the
// tab's reader thread for the inflation of a whole store. A chunk still
// being compressed is copied as a reference to its raw block, which never
// changes.
#pragma once

#include <cstdint>
#include <vector>

#include "pty_ring/pty_ring.h"

namespace quorvane::api_ws {

struct RingCopy {
  std::uint64_t from = 0;  // max(offset, start of the store)
  std::uint64_t to = 0;    // end of the read: at most the end of the store
  std::vector<pty_ring::SealedChunk> chunks;  // sealed chunks holding bytes of [from, to)
  std::uint64_t first_chunk_start = 0;        // offset of chunks[0]
  std::vector<std::uint8_t> tail;             // raw bytes after the chunks, up to `to`
};

// Under the store's lock: what a read from `offset` of at most `max_bytes`
// bytes needs (the whole rest of the store by default).
RingCopy copy_for_read(const pty_ring::PtyRing& ring, std::uint64_t offset,
                       std::uint64_t max_bytes = UINT64_MAX);

// Without the lock: the bytes from `from` to `to`, as read_from gives them.
std::vector<std::uint8_t> assemble(RingCopy&& copy);

// The same bytes into `out` (cleared first). When `out` already has room for
// `to - from` bytes nothing is allocated: the buffer is then made and freed
// by the thread that owns it, whichever thread inflates.
void assemble_into(const RingCopy& copy, std::vector<std::uint8_t>& out);

}  // namespace quorvane::api_ws
