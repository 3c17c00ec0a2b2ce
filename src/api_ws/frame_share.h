// Output frames the viewers of one store share (the store's frame cache,
// read and written under the store's lock). A frame is made once for all
// viewers at the same position: a session that makes one notes that it
// does, so that the others wait for it instead of making it again, and
// keeps it once made; a session finds a kept frame that starts where it
// stands and sends it, also when more has come since (the rest follows in
// the next frame). Viewers behind by more than a frame cut their frames at
// multiples of a frame's worth, so that viewers behind each other cut the
// same frames and make each one once.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "pty_ring/pty_ring.h"

namespace quorvane::api_ws {

// Frames kept per store (the newest), and their bytes in all.
inline constexpr std::size_t kSharedFramesKept = 16;
inline constexpr std::size_t kSharedFrameBytes = 1024 * 1024;
// A frame noted as being made this long ago is taken as never to come (its
// session ended meanwhile): another session makes it.
inline constexpr std::chrono::milliseconds kFrameBuildStale{1000};

using FrameCacheList = std::deque<pty_ring::FrameCache>;

struct SharedFrameFind {
  enum class Kind { none, kept, being_made };
  Kind kind = Kind::none;
  std::uint64_t to = 0;  // kept: where its bytes end
  std::shared_ptr<const std::vector<std::uint8_t>> frame;
};

// The frame kept, or being made, from `from`.
SharedFrameFind find_shared_frame(const FrameCacheList& cache, std::uint64_t from,
                                  std::chrono::steady_clock::time_point now);

// Where the next frame from `from` ends when the store ends at `end`
// (`from` < `end`): at `end` when that is at most `max_bytes` away, else at
// the last multiple of `max_bytes` within `max_bytes` of `from` (`more`).
struct FrameCut {
  std::uint64_t end = 0;
  bool more = false;
};
FrameCut cut_frame(std::uint64_t from, std::uint64_t end, std::uint64_t max_bytes);

// Notes that a session makes the frame of [from, to) now. Frames of bytes
// the store no longer holds (before `store_start`) and the oldest beyond
// kSharedFramesKept or kSharedFrameBytes are dropped.
void note_frame_making(FrameCacheList& cache, std::uint64_t from, std::uint64_t to,
                       std::chrono::steady_clock::time_point now, std::uint64_t store_start);

// Keeps `frame`, made for [from, to), in place of the note of its making
// (none: the making failed, or the frame is too large to keep: only the
// note goes). Whether a note was there, that is, whether other sessions may
// be waiting for it.
bool keep_made_frame(FrameCacheList& cache, std::uint64_t from, std::uint64_t to,
                     std::shared_ptr<const std::vector<std::uint8_t>> frame,
                     std::chrono::steady_clock::time_point now, std::uint64_t store_start);

// The frames kept, dropped (the store's last viewer left: a quiet tab would
// never push them out). A note of a frame being made stays: a viewer that
// came meanwhile may wait for it, and its maker wakes it once it keeps it.
void drop_kept_frames(FrameCacheList& cache);

}  // namespace quorvane::api_ws
