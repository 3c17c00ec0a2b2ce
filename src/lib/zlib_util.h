// Shared zlib helpers: raw deflate (RFC 1951), single gzip members (RFC 1952)
// with a fixed header, and the CRC-32 of IEEE 802.3 as zlib and gzip use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace quorvane::lib {

using ByteSpan = std::span<const std::uint8_t>;

// CRC-32 (reflected polynomial 0xEDB88320, initial 0xFFFFFFFF, final
// complement). The CRC of the empty input is 0. `crc32_update` continues a
// running value (start with 0).
std::uint32_t crc32(ByteSpan data);
std::uint32_t crc32(std::string_view text);
std::uint32_t crc32_update(std::uint32_t crc, ByteSpan data);
// The CRC-32 of two inputs one after the other, from the CRC of the first,
// the CRC of the second and the second's length.
std::uint32_t crc32_combine(std::uint32_t first, std::uint32_t second, std::uint64_t second_length);

// Eight lower-case hexadecimal digits with leading zeros.
std::string crc32_hex(std::uint32_t crc);

// Compresses `input` into a raw deflate stream (no zlib or gzip wrapper) at
// `level` (0..9) and replaces `out` with it, sized exactly. The compressor
// state is reused per thread, so a steady stream of calls allocates only the
// output. An error leaves `out` empty.
Status raw_deflate(ByteSpan input, int level, std::vector<std::uint8_t>& out);
Result<std::vector<std::uint8_t>> raw_deflate(ByteSpan input, int level);

// Inflates a raw deflate stream, appending to `out`. At most `max_out` bytes
// are produced. Returns how many bytes were appended; on a damaged stream the
// bytes inflated before the error stay appended and the error is reported
// through `ok` (when given).
std::size_t raw_inflate_append(ByteSpan input, std::size_t max_out, std::vector<std::uint8_t>& out,
                               bool* ok = nullptr);
// Inflates into the caller's buffer [dst, dst + room): returns the bytes
// written; `ok` as above.
std::size_t raw_inflate_into(ByteSpan input, std::uint8_t* dst, std::size_t room, bool* ok = nullptr);

// One gzip member: the 10-byte header 1F 8B 08, flags 00, modification time
// 0, extra flags (04 at level 1 and below, 02 at level 9, else 00), operating
// system FF; the raw deflate data; CRC-32 and length modulo 2^32, both
// little-endian.
Result<std::vector<std::uint8_t>> gzip_member(ByteSpan input, int level);

// Decodes one gzip member with exactly the layout above (any extra flags
// byte and OS byte are accepted; header flags must be 0). Checks the trailer.
Result<std::vector<std::uint8_t>> gunzip_member(ByteSpan member);

inline ByteSpan as_bytes(std::string_view s) {
  return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace quorvane::lib
