/*
 * Compresses with libdeflate, inflates and computes CRC-32 with zlib, and builds and parses single
 * gzip members on top of both. Each thread keeps its own compressors, scratch buffer and inflate
 * stream, made on first use and reused by later calls on that thread. gzip_member runs raw_deflate
 * and appends the CRC and length trailer; gunzip_member strips the header, inflates through
 * raw_inflate_append up to the trailer's length, then checks the CRC.
 */
#include "lib/zlib_util.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace quorvane::lib {
namespace {

constexpr int kRawWindowBits = -15;  // negative: raw stream, no wrapper

// One compressor per thread and per level, kept for the thread's life, so a
// stream of compressions does not pay the set-up each time. Compression goes
// through libdeflate (whole-buffer, much faster than zlib at the same level);
// its output is plain raw deflate that zlib inflates.
struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

struct DeflateCache {
  // Slot i holds the level-i compressor; each slot stays empty until that level is first used on
  // the thread.
  std::array<std::unique_ptr<libdeflate_compressor, CompressorFree>, 10> by_level;
  // Grows to the largest compress bound seen on this thread and is never shrunk, so later calls of
  // similar size allocate nothing here.
  std::vector<std::uint8_t> scratch;
};

DeflateCache& deflate_cache() {
  thread_local DeflateCache cache;
  return cache;
}

class Inflater {
 public:
  Inflater() {
    std::memset(&zs_, 0, sizeof zs_);
    // A failed init leaves ok_ false, and every later inflate_into on this thread then reports
    // failure without touching the stream.
    ok_ = inflateInit2(&zs_, kRawWindowBits) == Z_OK;
  }
  ~Inflater() {
    if (ok_) inflateEnd(&zs_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  std::size_t inflate_into(ByteSpan input, std::uint8_t* dst, std::size_t room, bool* ok) {
    // Resetting first lets the one stream start each call fresh, whatever the previous call left
    // behind.
    if (!ok_ || inflateReset(&zs_) != Z_OK) {
      if (ok) *ok = false;
      return 0;
    }
    zs_.next_in = const_cast<Bytef*>(input.data());
    zs_.avail_in = static_cast<uInt>(input.size());
    // zlib refuses a null output pointer even with no room; an empty stream
    // still has to reach its end.
    std::uint8_t dummy = 0;
    zs_.next_out = dst != nullptr ? dst : &dummy;
    zs_.avail_out = dst != nullptr ? static_cast<uInt>(room) : 0;
    int rc = Z_OK;
    // Stops on stream end, on any error code, or when no progress is possible; only Z_STREAM_END
    // counts as success below.
    while (rc == Z_OK) {
      rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_BUF_ERROR) break;  // no progress possible: input ended early
    }
    const std::size_t produced = dst != nullptr ? room - zs_.avail_out : 0;
    if (ok) *ok = (rc == Z_STREAM_END);
    return produced;
  }

 private:
  z_stream zs_;
  bool ok_ = false;
};

Inflater& thread_inflater() {
  thread_local Inflater inflater;
  return inflater;
}

void put_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

constexpr std::size_t kGzipHeaderLen = 10;
constexpr std::size_t kGzipTrailerLen = 8;

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, ByteSpan data) {
  // zlib's crc32 takes a uInt length; feed large inputs in slices.
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  uLong c = crc;
  while (left > 0) {
    // Slices of at most 1u << 30 bytes fit uInt; a 3 GiB input goes through as three 1 GiB slices.
    const uInt n = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    c = ::crc32(c, p, n);
    p += n;
    left -= n;
  }
  return static_cast<std::uint32_t>(c);
}

std::uint32_t crc32_combine(std::uint32_t first, std::uint32_t second, std::uint64_t second_length) {
  return static_cast<std::uint32_t>(::crc32_combine(first, second, static_cast<z_off_t>(second_length)));
}

std::uint32_t crc32(ByteSpan data) { return crc32_update(0, data); }
std::uint32_t crc32(std::string_view text) { return crc32(as_bytes(text)); }

std::string crc32_hex(std::uint32_t crc) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(8, '0');
  // Fills from the right, one nibble per digit: 0x1A2B gives 00001a2b.
  for (int i = 7; i >= 0; --i) {
    s[static_cast<std::size_t>(i)] = kHex[crc & 0xF];
    crc >>= 4;
  }
  return s;
}

Status raw_deflate(ByteSpan input, int level, std::vector<std::uint8_t>& out) {
  // Cleared first so every error return leaves out empty.
  out.clear();
  if (level < 0 || level > 9) return make_error("raw_deflate: level out of range");
  if (input.size() > 0xFFFFFFFFu) return make_error("raw_deflate: input too large");
  DeflateCache& cache = deflate_cache();
  auto& c = cache.by_level[static_cast<std::size_t>(level)];
  // A failed allocation leaves the slot empty, so the next call tries again.
  if (!c) c.reset(libdeflate_alloc_compressor(level));
  if (!c) return make_error("raw_deflate: no compressor");
  const std::size_t bound = libdeflate_deflate_compress_bound(c.get(), input.size());
  if (cache.scratch.size() < bound) cache.scratch.resize(bound);
  // The stream goes to scratch first, so `out` is sized exactly.
  const std::size_t n =
      libdeflate_deflate_compress(c.get(), input.data(), input.size(), cache.scratch.data(), cache.scratch.size());
  // libdeflate returns 0 when the stream does not fit the buffer it was given.
  if (n == 0) return make_error("raw_deflate: compression failed");
  out.assign(cache.scratch.begin(), cache.scratch.begin() + static_cast<std::ptrdiff_t>(n));
  return Status::Ok();
}

Result<std::vector<std::uint8_t>> raw_deflate(ByteSpan input, int level) {
  std::vector<std::uint8_t> out;
  Status st = raw_deflate(input, level, out);
  if (!st) return st.error();
  return out;
}

std::size_t raw_inflate_into(ByteSpan input, std::uint8_t* dst, std::size_t room, bool* ok) {
  // Larger sizes would be cut short by the casts to uInt, so they are refused before the stream is
  // used.
  if (input.size() > 0xFFFFFFFFu || room > 0xFFFFFFFFu) {
    if (ok) *ok = false;
    return 0;
  }
  return thread_inflater().inflate_into(input, dst, room, ok);
}

std::size_t raw_inflate_append(ByteSpan input, std::size_t max_out, std::vector<std::uint8_t>& out,
                               bool* ok) {
  const std::size_t old = out.size();
  // Grows out so inflation writes in place, then shrinks it to the bytes produced, which keeps
  // partial output on failure.
  out.resize(old + max_out);
  const std::size_t n = raw_inflate_into(input, out.data() + old, max_out, ok);
  out.resize(old + n);
  return n;
}

Result<std::vector<std::uint8_t>> gzip_member(ByteSpan input, int level) {
  std::vector<std::uint8_t> deflated;
  Status st = raw_deflate(input, level, deflated);
  if (!st) return st.error();
  // Level 9 marks 02, levels 0 and 1 mark 04, any other level 00.
  const std::uint8_t xfl = level == 9 ? 0x02 : (level < 2 ? 0x04 : 0x00);
  std::vector<std::uint8_t> out;
  out.reserve(kGzipHeaderLen + deflated.size() + kGzipTrailerLen);
  const std::uint8_t header[kGzipHeaderLen] = {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, xfl, 0xFF};
  out.insert(out.end(), header, header + kGzipHeaderLen);
  out.insert(out.end(), deflated.begin(), deflated.end());
  put_le32(out, crc32(input));
  put_le32(out, static_cast<std::uint32_t>(input.size()));
  return out;
}

Result<std::vector<std::uint8_t>> gunzip_member(ByteSpan member) {
  // Ten header bytes plus eight trailer bytes: anything under 18 bytes cannot hold even an empty
  // body.
  if (member.size() < kGzipHeaderLen + kGzipTrailerLen) return make_error("gzip: member too short");
  if (member[0] != 0x1F || member[1] != 0x8B || member[2] != 0x08)
    return make_error("gzip: bad magic or method");
  // Nonzero flags would add optional fields after the header, and the body is always taken from
  // byte 10.
  if (member[3] != 0) return make_error("gzip: header flags not supported");
  const std::uint8_t* trailer = member.data() + member.size() - kGzipTrailerLen;
  const std::uint32_t want_crc = get_le32(trailer);
  const std::uint32_t want_len = get_le32(trailer + 4);
  ByteSpan body = member.subspan(kGzipHeaderLen, member.size() - kGzipHeaderLen - kGzipTrailerLen);
  std::vector<std::uint8_t> out;
  bool ok = false;
  // The trailer length caps output; a member claiming fewer bytes than its stream holds cannot
  // reach the stream end and so fails through ok.
  raw_inflate_append(body, want_len, out, &ok);
  if (!ok) return make_error("gzip: damaged deflate data");
  if (crc32(out) != want_crc) return make_error("gzip: CRC mismatch");
  return out;
}

}  // namespace quorvane::lib
