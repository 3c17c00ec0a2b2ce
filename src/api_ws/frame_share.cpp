/*
 * Keeps the per-store list of frame entries. An entry without bytes is a note that some session is
 * making [from, to), and an entry with bytes is a kept frame. A maker adds a note and then swaps
 * it for the frame, finders scan from the newest end, and every insertion prunes the list.
 */
#include "api_ws/frame_share.h"

#include <algorithm>

namespace quorvane::api_ws {
namespace {

void prune(FrameCacheList& cache, std::uint64_t store_start) {
  // Entries starting before store_start describe bytes the store has dropped. Notes count against
  // kSharedFramesKept but add no bytes.
  std::erase_if(cache, [&](const pty_ring::FrameCache& f) { return f.from < store_start; });
  std::size_t bytes = 0;
  for (const pty_ring::FrameCache& f : cache) bytes += f.frame ? f.frame->size() : 0;
  while (cache.size() > kSharedFramesKept || bytes > kSharedFrameBytes) {
    bytes -= cache.front().frame ? cache.front().frame->size() : 0;
    cache.pop_front();
  }
}

}  // namespace

SharedFrameFind find_shared_frame(const FrameCacheList& cache, std::uint64_t from,
                                  std::chrono::steady_clock::time_point now) {
  SharedFrameFind found;
  // Newest first: a kept frame returns at once, while a fresh note only sets being_made and the
  // scan goes on, so an older kept frame from the same offset still wins.
  for (auto it = cache.rbegin(); it != cache.rend(); ++it) {
    if (it->from != from || it->to <= from) continue;
    if (it->frame) {
      found.kind = SharedFrameFind::Kind::kept;
      found.to = it->to;
      found.frame = it->frame;
      return found;
    }
    // A note stamped after now is not counted as being made.
    if (now - it->since < kFrameBuildStale && now >= it->since) found.kind = SharedFrameFind::Kind::being_made;
  }
  return found;
}

FrameCut cut_frame(std::uint64_t from, std::uint64_t end, std::uint64_t max_bytes) {
  if (end - from <= max_bytes) return FrameCut{end, false};
  // Moves past from to the next multiple: from 100 with max 64 gives 128, and from 128 gives 192.
  return FrameCut{(from + max_bytes) / max_bytes * max_bytes, true};
}

void note_frame_making(FrameCacheList& cache, std::uint64_t from, std::uint64_t to,
                       std::chrono::steady_clock::time_point now, std::uint64_t store_start) {
  // A stale note of the same frame is replaced.
  std::erase_if(cache, [&](const pty_ring::FrameCache& f) { return !f.frame && f.from == from; });
  cache.push_back(pty_ring::FrameCache{from, to, nullptr, now});
  prune(cache, store_start);
}

bool keep_made_frame(FrameCacheList& cache, std::uint64_t from, std::uint64_t to,
                     std::shared_ptr<const std::vector<std::uint8_t>> frame,
                     std::chrono::steady_clock::time_point now, std::uint64_t store_start) {
  const auto noted = std::find_if(cache.begin(), cache.end(), [&](const pty_ring::FrameCache& f) {
    return !f.frame && f.from == from && f.to == to;
  });
  const bool waited_for = noted != cache.end();
  // Only the first note matching both ends is erased; a frame that is null leaves just this
  // erasure.
  if (waited_for) cache.erase(noted);
  if (frame) cache.push_back(pty_ring::FrameCache{from, to, std::move(frame), now});
  prune(cache, store_start);
  return waited_for;
}

void drop_kept_frames(FrameCacheList& cache) {
  std::erase_if(cache, [](const pty_ring::FrameCache& f) { return f.frame != nullptr; });
}

}  // namespace quorvane::api_ws
