#include "api_ws/frames.h"

#include <zlib.h>

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "lib/zlib_util.h"

namespace quorvane::api_ws {

Frame ws_frame(std::uint8_t tag, std::span<const std::uint8_t> payload) {
  Frame f;
  f.reserve(payload.size() + 1);
  f.push_back(tag);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

Frame ws_position_frame(std::string_view store, std::uint64_t offset, bool reset, bool read_only) {
  // The identity is hex digits: nothing in it needs escaping.
  const std::string json = fmt::format(R"({{"store":"{}","offset":{},"reset":{},"read_only":{}}})", store, offset,
                                       reset, read_only);
  return ws_frame(kTagPosition, std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

namespace {

constexpr std::size_t kGzipHeader = 10;
constexpr std::size_t kGzipTrailer = 8;
constexpr std::uint8_t kXflFastest = 0x04;
constexpr std::uint8_t kOsUnknown = 0xFF;

void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// One gzip member of `in` after the type byte of `out` (sized to the room
// given). False when compression failed or the member would not be shorter
// than the input.
bool gzip_into(std::span<const std::uint8_t> in, int level, Frame& out) {
  const std::size_t n = in.size();
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  std::uint8_t* head = out.data() + 1;
  const std::uint8_t header[kGzipHeader] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0,
                                            static_cast<std::uint8_t>(level <= 1 ? kXflFastest : 0), kOsUnknown};
  std::memcpy(head, header, kGzipHeader);
  // The member must end up shorter than n: the deflate data gets at most
  // n - header - trailer - 1 bytes.
  const std::size_t limit = n - kGzipHeader - kGzipTrailer - 1;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(n);
  z.next_out = head + kGzipHeader;
  z.avail_out = static_cast<uInt>(limit);
  const int rc = deflate(&z, Z_FINISH);
  const std::size_t produced = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return false;
  std::uint8_t* trailer = head + kGzipHeader + produced;
  put_le32(trailer, lib::crc32(in));
  put_le32(trailer + 4, static_cast<std::uint32_t>(n));
  out.resize(1 + kGzipHeader + produced + kGzipTrailer);
  return true;
}

}  // namespace

std::size_t output_frame_room(std::size_t n) { return n + 1; }

void deflate_output_frame_into(std::span<const std::uint8_t> bytes, Frame& out) {
  const std::size_t n = bytes.size();
  out.clear();
  if (n > kRawOutputMax && n <= UINT32_MAX) {
    out.resize(output_frame_room(n));
    out[0] = kTagGzipOutput;
    if (gzip_into(bytes, n < kLargeOutput ? kFastLevel : kLargeLevel, out)) return;
  }
  out.resize(n + 1);
  out[0] = kTagOutput;
  if (n) std::memcpy(out.data() + 1, bytes.data(), n);
}

Frame deflate_output_frame(std::span<const std::uint8_t> bytes) {
  Frame out;
  out.reserve(output_frame_room(bytes.size()));
  deflate_output_frame_into(bytes, out);
  return out;
}

}  // namespace quorvane::api_ws
