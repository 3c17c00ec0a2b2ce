// A tab's bounded store of raw output bytes, addressed by absolute offsets
// counted from the first byte the tab ever produced. It holds [start, end):
// older bytes in sealed chunks (128 KiB blocks, raw deflate level 1), the
// newest in an uncompressed tail. Full stores drop whole chunks from the front.
//
// A block is compressed by the background sealer while the writer goes on;
// until the store takes the result in, the chunk holds the block's raw bytes
// and reads serve those. Offsets, lengths and eviction never depend on
// whether a chunk's compression is done.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pty_ring/live_tail.h"
#include "pty_ring/output_notifier.h"
#include "pty_ring/sealer.h"
#include "pty_ring/store_id.h"

namespace quorvane::pty_ring {

// Capacity of every tab's store (and the benchmark's).
inline constexpr std::uint64_t kTabRingCapacity = 4'194'304;
// The tail is sealed down while it is longer than this ...
inline constexpr std::size_t kSealThreshold = 262'144;
// ... and only in stores larger than this.
inline constexpr std::uint64_t kSealMinCapacity = 524'288;
// The tail's first allocation is at most this.
inline constexpr std::size_t kFirstRoomMax = 65'536;

struct SealedChunk {
  std::vector<std::uint8_t> compressed;  // raw deflate stream; empty after a compressor error
  std::uint32_t raw_len = 0;
  // While the block is still being compressed: its raw_len raw bytes, never
  // changed and kept alive by this pointer (so a copy of the chunk stays
  // readable without the store's lock); `compressed` is empty meanwhile.
  // Null once the compressed bytes are in.
  std::shared_ptr<const std::uint8_t> pending_raw;
};

// Writes the chunk's bytes from position `skip` up to `limit` (at most its raw
// length) to `out` and returns how many: the raw bytes of a pending chunk,
// else what inflates. A damaged chunk that inflates to no more than `skip`
// bytes contributes nothing.
std::size_t chunk_read(const SealedChunk& chunk, std::size_t skip, std::size_t limit, std::uint8_t* out);

// An output frame a viewer session built from this store, for other
// sessions at the same position; while `frame` is null a session is
// building it (since `since`), and the others wait for it.
struct FrameCache {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> frame;
  std::chrono::steady_clock::time_point since{};
};

using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

class PtyRing {
 public:
  // `capacity` 0 is taken as 1. The store gets a new identity.
  explicit PtyRing(std::uint64_t capacity);
  PtyRing(std::uint64_t capacity, std::string id);

  PtyRing(PtyRing&&) noexcept = default;
  PtyRing& operator=(PtyRing&&) noexcept = default;
  // Frees the sealed chunks and tells the sealer (Sealer::memory_released).
  ~PtyRing();

  // Appends a chunk of output; seals, evicts, publishes the end offset and
  // wakes viewers as the store's contract says.
  void push(std::span<const std::uint8_t> bytes);

  // A copy of everything from max(offset, start) to the end.
  std::vector<std::uint8_t> read_from(std::uint64_t offset) const;

  std::uint64_t start() const { return evicted_; }
  std::uint64_t end() const { return evicted_ + sealed_len_ + live_.size(); }
  std::uint64_t capacity() const { return capacity_; }
  // The store's identity (new_store_id), fixed for its life.
  const std::string& id() const { return id_; }
  std::uint64_t sealed_len() const { return sealed_len_; }
  std::size_t live_len() const { return live_.size(); }
  std::size_t live_room() const { return live_.room(); }
  const std::deque<SealedChunk>& chunks() const { return chunks_; }

  // The four shared cells, also readable without the store's lock.
  const std::shared_ptr<OutputNotifier>& output_notify() const { return output_notify_; }
  const SharedCounter& viewers() const { return viewers_; }
  const SharedCounter& heartbeat_ms() const { return heartbeat_ms_; }
  const SharedCounter& output_end() const { return output_end_; }

  // Read and written by viewer sessions under the store's lock: the frames
  // they built lately, oldest first. Emptied whenever no viewer streams.
  std::deque<FrameCache>& frame_cache() { return frame_cache_; }
  const std::deque<FrameCache>& frame_cache() const { return frame_cache_; }

  // Drops at least `n` bytes from the front (whole chunks first, as a full
  // store does), at most all it holds; returns how many. A store emptied
  // this way gives its tail's memory back.
  std::uint64_t drop_oldest(std::uint64_t n);

  // A store takes the output of one reader at a time. A tab rebuilt in
  // place goes on in its own store under a new reader, so its offsets stay
  // one count for every viewer whenever it opened; what the old reader
  // still reads is not the tab's any more. A store starts with reader 0.
  std::uint64_t claim_writer() { return ++writer_; }
  // Gives the store back to the reader before `writer` (a claim whose
  // reader never started), unless another claim came since.
  void release_writer(std::uint64_t writer) {
    if (writer == writer_ && writer_ > 0) --writer_;
  }
  bool takes_from(std::uint64_t writer) const { return writer == writer_; }

  // Takes in the compressed bytes of the blocks the sealer has finished,
  // releasing their raw copies. Changes nothing a reader sees.
  void collect_seals();
  // Finishes every pending compression of this store (compressing on this
  // thread what no sealer thread has started) and takes the results in.
  void drain_seals();
  // Blocks handed to the sealer and not yet taken in.
  std::size_t pending_seals() const { return pending_.jobs().size(); }

  // Test seam: replaces a chunk's compressed bytes (damaged-chunk cases),
  // after draining the pending compressions.
  void replace_chunk_bytes_for_test(std::size_t index, std::vector<std::uint8_t> bytes);

 private:
  void seal();
  void seal_block(SealJobPtr block, SealedChunk& chunk);
  void evict_beyond(std::uint64_t keep);
  void evict_excess() { evict_beyond(capacity_); }
  // Drops every sealed chunk.
  void clear_chunks();
  void withdraw_evicted();

  LiveTail live_;
  std::deque<SealedChunk> chunks_;
  std::shared_ptr<OutputNotifier> output_notify_;
  SharedCounter viewers_;
  SharedCounter heartbeat_ms_;
  SharedCounter output_end_;
  std::uint64_t sealed_len_ = 0;
  std::uint64_t evicted_ = 0;
  std::uint64_t capacity_ = 1;
  std::deque<FrameCache> frame_cache_;
  PendingSeals pending_;
  std::uint64_t writer_ = 0;
  std::string id_;
};

// The store as its holders share it: one lock around the ring, the shared
// cells reachable without it. A holder that throws while holding the lock
// marks the store unusable for good; from then on `with` refuses to run.
class SharedPtyRing {
 public:
  explicit SharedPtyRing(PtyRing ring);

  SharedPtyRing(const SharedPtyRing&) = delete;
  SharedPtyRing& operator=(const SharedPtyRing&) = delete;

  // Runs f(PtyRing&) under the lock. Returns false, without running f, when
  // the store is unusable. An exception from f marks it unusable and goes on.
  template <class F>
  bool with(F&& f) {
    std::lock_guard<std::mutex> g(mu_);
    if (unusable_.load(std::memory_order_relaxed)) return false;
    try {
      std::forward<F>(f)(ring_);
    } catch (...) {
      unusable_.store(true, std::memory_order_relaxed);
      throw;
    }
    return true;
  }

  bool usable() const { return !unusable_.load(std::memory_order_relaxed); }

  const std::shared_ptr<OutputNotifier>& output_notify() const { return output_notify_; }
  const SharedCounter& viewers() const { return viewers_; }
  const SharedCounter& heartbeat_ms() const { return heartbeat_ms_; }
  const SharedCounter& output_end() const { return output_end_; }
  // The store's identity, which never changes: read without the lock.
  const std::string& id() const { return id_; }

 private:
  std::mutex mu_;
  std::atomic<bool> unusable_{false};
  PtyRing ring_;
  // Copies of the ring's handles, so they are reachable without the lock.
  std::shared_ptr<OutputNotifier> output_notify_;
  SharedCounter viewers_;
  SharedCounter heartbeat_ms_;
  SharedCounter output_end_;
  std::string id_;
};

using PtyRingHandle = std::shared_ptr<SharedPtyRing>;

// The store's operations under their system names.
PtyRing pty_ring_new(std::uint64_t capacity);
void pty_ring_push(PtyRing& ring, std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> pty_ring_read_from(const PtyRing& ring, std::uint64_t offset);
// Returns once every block the store has sealed so far is compressed.
void pty_ring_drain(PtyRing& ring);
// Takes the lock and answers the end offset; 0 when the store is unusable.
std::uint64_t pty_ring_total_len(SharedPtyRing& ring);

// A new shared store of `capacity` bytes.
PtyRingHandle make_shared_ring(std::uint64_t capacity);

}  // namespace quorvane::pty_ring
