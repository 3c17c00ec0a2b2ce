#include "api_ws/frames.h"

#include "lib/zlib_util.h"

namespace quorvane::api_ws {

Frame ws_frame(std::uint8_t tag, std::span<const std::uint8_t> payload) {
  Frame f;
  f.reserve(payload.size() + 1);
  f.push_back(tag);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

Frame deflate_output_frame(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n <= kRawOutputMax) return ws_frame(kTagOutput, bytes);
  const int level = n < kLargeOutput ? kFastLevel : kLargeLevel;
  auto member = lib::gzip_member(bytes, level);
  if (!member || member->size() >= n) return ws_frame(kTagOutput, bytes);
  return ws_frame(kTagGzipOutput, *member);
}

}  // namespace quorvane::api_ws
