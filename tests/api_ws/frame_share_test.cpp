// The frames the viewers of one store share: found where a viewer stands,
// waited for while another session makes them, cut alike for viewers behind
// each other, and kept within their bound.
#include "api_ws/frame_share.h"

#include <gtest/gtest.h>

namespace quorvane::api_ws {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = SharedFrameFind::Kind;

std::shared_ptr<const std::vector<std::uint8_t>> frame_of(std::uint8_t b) {
  return std::make_shared<const std::vector<std::uint8_t>>(3, b);
}

TEST(FrameShare, AFrameIsFoundWhereItStartsAndWaitedForWhileItIsMade) {
  FrameCacheList cache;
  const auto t0 = Clock::now();
  EXPECT_EQ(find_shared_frame(cache, 100, t0).kind, Kind::none);
  note_frame_making(cache, 100, 300, t0, 0);
  EXPECT_EQ(find_shared_frame(cache, 100, t0 + 10ms).kind, Kind::being_made);
  EXPECT_EQ(find_shared_frame(cache, 200, t0 + 10ms).kind, Kind::none);
  // A note nobody kept in time is taken as never to come.
  EXPECT_EQ(find_shared_frame(cache, 100, t0 + kFrameBuildStale).kind, Kind::none);
  EXPECT_TRUE(keep_made_frame(cache, 100, 300, frame_of(1), t0 + 20ms, 0));
  const SharedFrameFind kept = find_shared_frame(cache, 100, t0 + 30ms);
  EXPECT_EQ(kept.kind, Kind::kept);
  EXPECT_EQ(kept.to, 300u);
  EXPECT_EQ(*kept.frame, *frame_of(1));
  // A frame made without a note (small, made at once) waited for nobody.
  EXPECT_FALSE(keep_made_frame(cache, 300, 310, frame_of(2), t0, 0));
  EXPECT_EQ(find_shared_frame(cache, 300, t0).kind, Kind::kept);
  // A making that failed leaves nothing to wait for.
  note_frame_making(cache, 310, 400, t0, 0);
  EXPECT_TRUE(keep_made_frame(cache, 310, 400, nullptr, t0, 0));
  EXPECT_EQ(find_shared_frame(cache, 310, t0).kind, Kind::none);
}

TEST(FrameShare, FramesOfDroppedBytesAndBeyondTheBoundGo) {
  FrameCacheList cache;
  const auto t0 = Clock::now();
  for (std::uint64_t i = 0; i < kSharedFramesKept + 4; ++i) {
    keep_made_frame(cache, i * 10, i * 10 + 10, frame_of(0), t0, 0);
  }
  EXPECT_EQ(cache.size(), kSharedFramesKept);
  EXPECT_EQ(find_shared_frame(cache, 0, t0).kind, Kind::none);
  EXPECT_EQ(find_shared_frame(cache, (kSharedFramesKept + 3) * 10, t0).kind, Kind::kept);
  // Large frames: no more than their bytes' bound.
  const auto large = std::make_shared<const std::vector<std::uint8_t>>(kSharedFrameBytes / 3, 0);
  for (std::uint64_t i = 0; i < 4; ++i) keep_made_frame(cache, 500 + i * 10, 510 + i * 10, large, t0, 0);
  std::size_t bytes = 0;
  for (const auto& f : cache) bytes += f.frame ? f.frame->size() : 0;
  EXPECT_LE(bytes, kSharedFrameBytes);
  EXPECT_EQ(find_shared_frame(cache, 530, t0).kind, Kind::kept);
  // The store dropped its bytes before 100.
  note_frame_making(cache, 1000, 1010, t0, 100);
  for (const auto& f : cache) EXPECT_GE(f.from, 100u);
}

// The last viewer gone, the kept frames go; a frame a newcomer is making
// meanwhile is still waited for, and its keeping wakes who waits.
TEST(FrameShare, TheKeptFramesGoAndAFrameBeingMadeStays) {
  FrameCacheList cache;
  const auto t0 = Clock::now();
  keep_made_frame(cache, 0, 100, frame_of(1), t0, 0);
  note_frame_making(cache, 100, 200, t0, 0);
  drop_kept_frames(cache);
  EXPECT_EQ(find_shared_frame(cache, 0, t0).kind, Kind::none);
  EXPECT_EQ(find_shared_frame(cache, 100, t0).kind, Kind::being_made);
  EXPECT_TRUE(keep_made_frame(cache, 100, 200, frame_of(2), t0, 0));
}

TEST(FrameShare, ViewersBehindEachOtherCutTheSameFrames) {
  constexpr std::uint64_t kMax = 256;
  struct Case {
    std::uint64_t from, end;
    FrameCut want;
  } cases[] = {
      {0, 100, {100, false}},
      {0, 256, {256, false}},
      {0, 1000, {256, true}},
      {10, 1000, {256, true}},    // the next frame starts at a multiple
      {256, 1000, {512, true}},   // and from there all are cut alike
      {300, 500, {500, false}},   // near the end: up to the end
      {300, 1000, {512, true}},
  };
  for (const Case& c : cases) {
    const FrameCut got = cut_frame(c.from, c.end, kMax);
    EXPECT_EQ(got.end, c.want.end) << c.from << " " << c.end;
    EXPECT_EQ(got.more, c.want.more) << c.from << " " << c.end;
  }
}

}  // namespace
}  // namespace quorvane::api_ws
