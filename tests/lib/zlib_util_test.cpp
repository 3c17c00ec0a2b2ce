/*
 * Checks the zlib-backed helpers for CRC-32, raw deflate and inflate, and whole gzip members.
 * Results are read back with zlib's own inflater to confirm the streams are standard. The test
 * data is text whose bytes change every 4096 positions, so it compresses well.
 */
#include "lib/zlib_util.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

namespace ql = quorvane::lib;

namespace {

std::vector<std::uint8_t> sample(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // Byte i is the text at i mod 15, XORed with i / 4096, so each 4096-byte stretch differs from
  // the one before it.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>("hello terminal\n"[i % 15] ^ (i / 4096));
  return v;
}

// Decodes with zlib's own gzip reader, to check the member is standard.
std::vector<std::uint8_t> zlib_gunzip(const std::vector<std::uint8_t>& in, std::size_t expect) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  // 16 + 15 makes zlib expect a gzip header and trailer around a 32 KiB window.
  EXPECT_EQ(inflateInit2(&zs, 16 + 15), Z_OK);
  std::vector<std::uint8_t> out(expect + 16);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

TEST(Crc32, KnownValues) {
  EXPECT_EQ(ql::crc32(std::string_view("")), 0u);
  EXPECT_EQ(ql::crc32(std::string_view("123456789")), 0xCBF43926u);
  EXPECT_EQ(ql::crc32_hex(0), "00000000");
  EXPECT_EQ(ql::crc32_hex(0xCBF43926u), "cbf43926");
  const auto a = ql::crc32(std::string_view("12345"));
  // Feeding the remaining digits to crc32_update after the first five gives the full check value,
  // so a CRC can be built in pieces.
  EXPECT_EQ(ql::crc32_update(a, ql::as_bytes("6789")), 0xCBF43926u);
}

TEST(RawDeflate, RoundTrips) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{131072}, std::size_t{1000003}}) {
    SCOPED_TRACE(n);
    auto in = sample(n);
    auto deflated = ql::raw_deflate(in, 1);
    ASSERT_TRUE(deflated.ok());
    // Raw: no zlib header (0x78 ..) and no gzip magic in front.
    if (!deflated->empty()) {
      EXPECT_NE((*deflated)[0], 0x1F);
    }
    std::vector<std::uint8_t> out;
    bool ok = false;
    // n is passed as the expected size; a complete stream returns n and sets ok.
    EXPECT_EQ(ql::raw_inflate_append(*deflated, n, out, &ok), n);
    EXPECT_TRUE(ok);
    EXPECT_EQ(out, in);
  }
}

// Every level gives a plain raw stream that zlib's own inflater reads back.
TEST(RawDeflate, EveryLevelInflatesWithZlib) {
  const auto in = sample(300000);
  for (int level = 0; level <= 9; ++level) {
    SCOPED_TRACE(level);
    auto deflated = ql::raw_deflate(in, level);
    ASSERT_TRUE(deflated.ok());
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    // A window of -15 reads raw deflate with no header or trailer.
    ASSERT_EQ(inflateInit2(&zs, -15), Z_OK);
    std::vector<std::uint8_t> out(in.size() + 16);
    zs.next_in = deflated->data();
    zs.avail_in = static_cast<uInt>(deflated->size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    EXPECT_EQ(out, in);
    // Level 0 stores the data without compressing, so only the other levels must beat a quarter of
    // the input.
    if (level > 0) {
      EXPECT_LT(deflated->size(), in.size() / 4);
    }
  }
}

TEST(RawDeflate, RejectsBadLevel) {
  std::vector<std::uint8_t> out{1, 2};
  // 10 is outside 0..9; the call fails and also empties the output vector it was given.
  EXPECT_FALSE(ql::raw_deflate(sample(10), 10, out).ok());
  EXPECT_TRUE(out.empty());
}

TEST(RawInflate, DamagedStreamKeepsWhatInflated) {
  auto in = sample(200000);
  auto deflated = ql::raw_deflate(in, 1).value();
  // Cut in half, the stream sets ok to false and yields fewer bytes than the input, and those
  // bytes are a prefix of the input.
  deflated.resize(deflated.size() / 2);
  std::vector<std::uint8_t> out;
  bool ok = true;
  const std::size_t n = ql::raw_inflate_append(deflated, in.size(), out, &ok);
  EXPECT_FALSE(ok);
  EXPECT_LT(n, in.size());
  EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
  out.clear();
  EXPECT_EQ(ql::raw_inflate_append({}, 100, out, &ok), 0u);
  EXPECT_FALSE(ok);
}

TEST(GzipMember, FixedHeaderAndTrailer) {
  struct Case {
    int level;
    std::uint8_t xfl;
  };
  for (const Case c : {Case{1, 0x04}, Case{6, 0x00}, Case{9, 0x02}}) {
    SCOPED_TRACE(c.level);
    auto in = sample(70000);
    auto gz = ql::gzip_member(in, c.level);
    ASSERT_TRUE(gz.ok());
    // The magic 1F 8B, method 8 (deflate), no flags and a zero time, then the extra-flags byte set
    // by level (4 for level 1, 2 for level 9, 0 for level 6) and OS 0xFF.
    const std::uint8_t header[] = {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, c.xfl, 0xFF};
    ASSERT_GT(gz->size(), 18u);
    EXPECT_EQ(std::memcmp(gz->data(), header, sizeof header), 0);
    // The last eight bytes hold the CRC-32 and then the input length, each little-endian.
    const std::uint8_t* t = gz->data() + gz->size() - 8;
    const std::uint32_t crc = t[0] | (t[1] << 8) | (t[2] << 16) | (std::uint32_t{t[3]} << 24);
    const std::uint32_t len = t[4] | (t[5] << 8) | (t[6] << 16) | (std::uint32_t{t[7]} << 24);
    EXPECT_EQ(crc, ql::crc32(in));
    EXPECT_EQ(len, in.size());
    EXPECT_EQ(zlib_gunzip(*gz, in.size()), in);
    auto back = ql::gunzip_member(*gz);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, in);
  }
}

TEST(GzipMember, EmptyInputAndCorruption) {
  auto gz = ql::gzip_member({}, 1).value();
  auto back = ql::gunzip_member(gz);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->empty());

  auto in = sample(5000);
  auto bad = ql::gzip_member(in, 1).value();
  // The trailer CRC fills the four bytes before the length, so size - 5 is its top byte.
  bad[bad.size() - 5] ^= 0xFF;  // trailer CRC
  EXPECT_FALSE(ql::gunzip_member(bad).ok());
  // Five zero bytes are shorter than the 18 bytes of a member's header and trailer.
  EXPECT_FALSE(ql::gunzip_member(std::vector<std::uint8_t>(5, 0)).ok());
}

}  // namespace
