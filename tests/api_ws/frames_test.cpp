/*
 * Checks how stream frames are built: a tag byte followed by the payload. Terminal output is sent
 * raw when it is small or does not compress, and otherwise as one gzip member whose header records
 * the deflate level, read back with lib::gunzip_member.
 */
#include <gtest/gtest.h>

#include <random>

#include "api_ws/frames.h"
#include "lib/zlib_util.h"

namespace quorvane::api_ws {
namespace {

std::vector<std::uint8_t> repeated(std::size_t n, std::uint8_t b) { return std::vector<std::uint8_t>(n, b); }

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  // The fixed seed makes the incompressible input the same on every run.
  std::mt19937 rng(7);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

TEST(WsFrame, TagThenPayload) {
  const std::vector<std::uint8_t> p{'a', 'b'};
  EXPECT_EQ(ws_frame(kTagStatus, p), (Frame{3, 'a', 'b'}));
  EXPECT_EQ(ws_frame(kTagPreview, {}), (Frame{12}));
}

TEST(DeflateOutputFrame, SmallChunksGoRaw) {
  const auto bytes = repeated(255, 'x');
  const Frame f = deflate_output_frame(bytes);
  // 255 bytes stay raw, so the frame is the tag plus the unchanged payload: 1 + 255 = 256 bytes.
  ASSERT_EQ(f.size(), 256u);
  EXPECT_EQ(f[0], kTagOutput);
}

TEST(DeflateOutputFrame, IncompressibleStaysRaw) {
  const auto bytes = random_bytes(1000);
  const Frame f = deflate_output_frame(bytes);
  EXPECT_EQ(f[0], kTagOutput);
  // A raw frame copies the payload byte for byte after the tag.
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), f.begin() + 1));
}

struct GzipCase {
  std::size_t n;
  std::uint8_t xfl;  // level 1: 04, level 6: 00
};

class DeflateLevels : public ::testing::TestWithParam<GzipCase> {};

TEST_P(DeflateLevels, RepeatedBytesBecomeOneGzipMember) {
  const auto bytes = repeated(GetParam().n, 'a');
  const Frame f = deflate_output_frame(bytes);
  ASSERT_EQ(f[0], kTagGzipOutput);
  // The frame must hold more than the tag and the 10-byte gzip header before the header slice is
  // read.
  ASSERT_GT(f.size(), 11u);
  const std::vector<std::uint8_t> head(f.begin() + 1, f.begin() + 11);
  // The gzip header is magic 1F 8B, method 8 (deflate), no flags and a zero mtime, then XFL for
  // the level and OS 0xFF (unknown).
  EXPECT_EQ(head, (std::vector<std::uint8_t>{0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, GetParam().xfl, 0xFF}));
  auto back = lib::gunzip_member(std::span(f).subspan(1));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, bytes);
}

// The cases straddle 65,536 bytes: up to 65,535 is compressed at level 1, and from 65,536 at level
// 6.
INSTANTIATE_TEST_SUITE_P(Levels, DeflateLevels,
                         ::testing::Values(GzipCase{1000, 0x04}, GzipCase{65'535, 0x04}, GzipCase{65'536, 0x00},
                                           GzipCase{3 * 1024 * 1024, 0x00}));

}  // namespace
}  // namespace quorvane::api_ws
