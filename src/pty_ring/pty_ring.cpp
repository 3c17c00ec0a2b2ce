/*
 * Stores a tab's output as a ring addressed by absolute offsets: evicted_ bytes are gone, the next
 * sealed_len_ bytes lie in one-block chunks, and live_ holds the uncompressed tail. push appends
 * to the tail, seals blocks above the threshold through the shared sealer or inline, and evicts
 * from the front to stay within capacity. A chunk handed to the sealer reads from its raw block
 * until collect_seals swaps in the compressed bytes. The shared wrapper keeps the ring's counters
 * and notifier beside it.
 */
#include "pty_ring/pty_ring.h"

#include <algorithm>
#include <cstring>

#include "lib/zlib_util.h"

namespace quorvane::pty_ring {
namespace {

std::size_t first_room(std::uint64_t capacity) {
  // A small ring allocates its whole capacity at once; a larger one starts at kFirstRoomMax and
  // grows.
  return static_cast<std::size_t>(std::min<std::uint64_t>(capacity, kFirstRoomMax));
}

SharedCounter new_counter() { return std::make_shared<std::atomic<std::uint64_t>>(0); }

// Scratch for inflating the one chunk a read starts inside.
std::vector<std::uint8_t>& inflate_scratch() {
  // One buffer per thread, reused across reads.
  thread_local std::vector<std::uint8_t> scratch;
  return scratch;
}

}  // namespace

std::size_t chunk_read(const SealedChunk& chunk, std::size_t skip, std::size_t limit, std::uint8_t* out) {
  // skip and limit are offsets inside the chunk, and limit is clipped to raw_len. With skip 100
  // and a limit past a 4096-byte chunk, 3996 bytes are returned.
  limit = std::min<std::size_t>(limit, chunk.raw_len);
  if (skip >= limit) return 0;
  if (chunk.pending_raw) {
    std::memcpy(out, chunk.pending_raw.get() + skip, limit - skip);
    return limit - skip;
  }
  // A whole-chunk read inflates straight into the output, without the scratch copy.
  if (skip == 0 && limit == chunk.raw_len) return lib::raw_inflate_into(chunk.compressed, out, chunk.raw_len);
  // The read begins or ends inside the chunk: inflate it whole, keep the part
  // asked for.
  std::vector<std::uint8_t>& scratch = inflate_scratch();
  scratch.resize(chunk.raw_len);
  const std::size_t got = lib::raw_inflate_into(chunk.compressed, scratch.data(), chunk.raw_len);
  const std::size_t upto = std::min(got, limit);
  // A short inflate yields fewer bytes; the count returned is what was copied.
  if (upto <= skip) return 0;
  std::memcpy(out, scratch.data() + skip, upto - skip);
  return upto - skip;
}

PtyRing::PtyRing(std::uint64_t capacity) : PtyRing(capacity, new_store_id()) {}

// Capacity 0 is raised to 1, so a push still keeps its last byte.
PtyRing::PtyRing(std::uint64_t capacity, std::string id)
    : live_(first_room(capacity)),
      output_notify_(std::make_shared<OutputNotifier>()),
      viewers_(new_counter()),
      heartbeat_ms_(new_counter()),
      output_end_(new_counter()),
      capacity_(std::max<std::uint64_t>(capacity, 1)),
      id_(std::move(id)) {}

PtyRing::~PtyRing() { clear_chunks(); }

void PtyRing::clear_chunks() {
  if (chunks_.empty()) return;
  chunks_.clear();
  Sealer::instance().memory_released();
}

void PtyRing::seal_block(SealJobPtr block, SealedChunk& chunk) {
  Sealer& sealer = Sealer::instance();
  // At most per_store_limit jobs per ring wait in the sealer. start records the block's absolute
  // offset, which collect_seals uses to find its chunk.
  if (pending_.jobs().size() < sealer.per_store_limit()) {
    block->start = evicted_ + sealed_len_;
    // An aliasing pointer: the chunk's raw view shares ownership of the job, so the block stays
    // readable after the job leaves pending_.
    std::shared_ptr<const std::uint8_t> raw(block, block->raw.data());
    if (sealer.submit(block)) {
      chunk.pending_raw = std::move(raw);
      pending_.jobs().push_back(std::move(block));
      return;
    }
  }
  // The sealer is behind (or absent): compress here, as the writer must not
  // pile up raw blocks without bound.
  compress_block(block->raw.data(), chunk.compressed);
}

void PtyRing::seal() {
  // Small rings, and tails not above kSealThreshold, stay uncompressed.
  if (capacity_ <= kSealMinCapacity || live_.size() <= kSealThreshold) return;
  // Each pass moves one full block from the tail's front into a new chunk, leaving at most
  // kSealThreshold bytes live.
  while (live_.size() > kSealThreshold) {
    SealedChunk chunk;
    chunk.raw_len = kSealBlock;
    seal_block(live_.take_front_block(), chunk);
    chunks_.push_back(std::move(chunk));
    sealed_len_ += kSealBlock;
  }
}

void PtyRing::collect_seals() {
  std::vector<SealJobPtr>& jobs = pending_.jobs();
  if (jobs.empty()) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    SealJobPtr& job = jobs[i];
    // Unfinished jobs are compacted forward in their order, so pending_ stays sorted by start.
    if (job->state.load(std::memory_order_acquire) != SealJob::kDone) {
      if (kept != i) jobs[kept] = std::move(job);
      ++kept;
      continue;
    }
    // Every chunk is one block long, so the job's chunk is found by its
    // offset; pending jobs always belong to chunks still held.
    const std::size_t index = static_cast<std::size_t>((job->start - evicted_) / kSealBlock);
    // The pointer check confirms the chunk still reads from this job's block before the compressed
    // bytes replace it.
    if (index < chunks_.size() && chunks_[index].pending_raw.get() == job->raw.data()) {
      // The claimer wrote `compressed` before publishing kDone and touches
      // the job no more.
      chunks_[index].compressed = std::move(job->compressed);
      chunks_[index].pending_raw.reset();
    }
    job.reset();
  }
  jobs.resize(kept);
}

void PtyRing::drain_seals() {
  for (const SealJobPtr& job : pending_.jobs()) finish_job(*job);
  collect_seals();
}

void PtyRing::withdraw_evicted() {
  std::vector<SealJobPtr>& jobs = pending_.jobs();
  std::size_t gone = 0;
  while (gone < jobs.size() && jobs[gone]->start < evicted_) withdraw_job(*jobs[gone++]);
  if (gone > 0) jobs.erase(jobs.begin(), jobs.begin() + static_cast<std::ptrdiff_t>(gone));
}

void PtyRing::evict_beyond(std::uint64_t keep) {
  const std::uint64_t held = live_.size() + sealed_len_;
  if (held <= keep) return;
  std::uint64_t excess = held - keep;
  const std::size_t chunks_before = chunks_.size();
  // Chunks go whole, oldest first, so more than the excess can be dropped. An excess of 100 with
  // 4096-byte chunks removes 3996 bytes more than asked.
  while (excess > 0 && !chunks_.empty()) {
    const std::uint64_t raw = chunks_.front().raw_len;
    chunks_.pop_front();
    sealed_len_ -= raw;
    evicted_ += raw;
    excess = raw >= excess ? 0 : excess - raw;
  }
  if (chunks_.size() != chunks_before) Sealer::instance().memory_released();
  // Only when no chunk is left does the remainder come off the tail's front.
  if (excess > 0) {
    live_.drop_front(static_cast<std::size_t>(excess));
    evicted_ += excess;
  }
  withdraw_evicted();
}

std::uint64_t PtyRing::drop_oldest(std::uint64_t n) {
  const std::uint64_t before = evicted_;
  const std::uint64_t held = live_.size() + sealed_len_;
  // Keeps held − n bytes; an n past everything keeps none.
  evict_beyond(n < held ? held - n : 0);
  frame_cache_.clear();
  // An emptied ring takes a tail without allocation, giving back its pages and buffer.
  if (end() == evicted_) live_ = LiveTail(0);
  // The count returned can exceed n, because chunks are dropped whole.
  return evicted_ - before;
}

void PtyRing::push(std::span<const std::uint8_t> bytes) {
  const std::uint64_t n = bytes.size();
  collect_seals();
  // A push smaller than the capacity appends and trims. A larger push replaces everything with its
  // last capacity_ bytes and counts the rest as evicted. With capacity 100, 30 held and a 250-byte
  // push, evicted_ grows by 30 + 150.
  if (n < capacity_) {
    live_.append(bytes.data(), bytes.size());
    seal();
    evict_excess();
  } else {
    evicted_ += sealed_len_ + live_.size() + (n - capacity_);
    pending_.withdraw_all();
    clear_chunks();
    sealed_len_ = 0;
    live_.clear();
    live_.append(bytes.data() + (n - capacity_), static_cast<std::size_t>(capacity_));
    seal();
  }
  // Stored with release, so readers of output_end_ see the bytes written before it.
  output_end_->store(end(), std::memory_order_release);
  // Viewers are woken only for non-empty output; otherwise the frame cache is cleared instead.
  if (n > 0 && viewers_->load(std::memory_order_acquire) > 0) {
    output_notify_->notify_all();
  } else {
    frame_cache_.clear();
  }
}

std::vector<std::uint8_t> PtyRing::read_from(std::uint64_t offset) const {
  std::vector<std::uint8_t> out;
  const std::uint64_t stop = end();
  if (offset >= stop) return out;
  // An offset older than evicted_ starts at the oldest byte held.
  const std::uint64_t from = std::max(offset, evicted_);
  const std::uint64_t tail_start = evicted_ + sealed_len_;
  if (from >= tail_start) {
    const std::size_t skip = static_cast<std::size_t>(from - tail_start);
    out.resize(live_.size() - skip);
    live_.copy_out(skip, out.size(), out.data());
    return out;
  }
  // Sized to the whole range, then cut to what the chunk reads returned.
  out.resize(static_cast<std::size_t>(stop - from));
  std::size_t pos = 0;
  std::uint64_t chunk_start = evicted_;
  for (const SealedChunk& c : chunks_) {
    const std::uint64_t chunk_end = chunk_start + c.raw_len;
    // Chunks ending at or before from are skipped; only the first chunk read can start inside.
    if (chunk_end > from) {
      const std::size_t skip = from > chunk_start ? static_cast<std::size_t>(from - chunk_start) : 0;
      pos += chunk_read(c, skip, c.raw_len, out.data() + pos);
    }
    chunk_start = chunk_end;
  }
  live_.copy_out(0, live_.size(), out.data() + pos);
  pos += live_.size();
  out.resize(pos);
  return out;
}

void PtyRing::replace_chunk_bytes_for_test(std::size_t index, std::vector<std::uint8_t> bytes) {
  // Draining first leaves no pending job that could later replace the bytes set here.
  drain_seals();
  if (index < chunks_.size()) chunks_[index].compressed = std::move(bytes);
}

// The shared counters and notifier are copied out of the ring as it is moved in, so the wrapper
// offers them alongside the ring.
SharedPtyRing::SharedPtyRing(PtyRing ring)
    : ring_(std::move(ring)),
      output_notify_(ring_.output_notify()),
      viewers_(ring_.viewers()),
      heartbeat_ms_(ring_.heartbeat_ms()),
      output_end_(ring_.output_end()),
      id_(ring_.id()) {}

PtyRing pty_ring_new(std::uint64_t capacity) { return PtyRing(capacity); }

void pty_ring_push(PtyRing& ring, std::span<const std::uint8_t> bytes) { ring.push(bytes); }

std::vector<std::uint8_t> pty_ring_read_from(const PtyRing& ring, std::uint64_t offset) {
  return ring.read_from(offset);
}

void pty_ring_drain(PtyRing& ring) { ring.drain_seals(); }

std::uint64_t pty_ring_total_len(SharedPtyRing& ring) {
  std::uint64_t end = 0;
  // The main loop asks every tab regularly: a store whose writer has gone
  // quiet gives back its finished blocks' raw copies here.
  if (!ring.with([&](PtyRing& r) {
        r.collect_seals();
        end = r.end();
      })) {
    return 0;
  }
  return end;
}

PtyRingHandle make_shared_ring(std::uint64_t capacity) {
  return std::make_shared<SharedPtyRing>(PtyRing(capacity));
}

}  // namespace quorvane::pty_ring
