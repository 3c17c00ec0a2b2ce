// Frames of a tab's terminal stream: every message, in both directions, is a
// binary WebSocket message whose first byte is the frame type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace quorvane::api_ws {

enum WsFrameTag : std::uint8_t {
  kTagInput = 1,
  kTagOutput = 2,
  kTagStatus = 3,
  kTagResize = 4,
  kTagActivate = 7,
  kTagRename = 8,
  kTagClose = 9,
  kTagGzipOutput = 10,
  kTagHeartbeat = 11,
  kTagPreview = 12,
  kTagPosition = 13,
};

using Frame = std::vector<std::uint8_t>;
using SharedFrame = std::shared_ptr<const Frame>;

// Output up to this many bytes goes out raw.
inline constexpr std::size_t kRawOutputMax = 255;
// From this many bytes on, output is compressed at level 6 off the runtime's
// thread; below it at level 1, on the session's thread unless the bytes have
// to be inflated from the store first.
inline constexpr std::size_t kLargeOutput = 65'536;
inline constexpr int kFastLevel = 1;
inline constexpr int kLargeLevel = 6;
// Frames up to this size (type byte included) are shared through the store's
// frame cache.
inline constexpr std::size_t kFrameCacheMax = 524'288;

// The type byte followed by the payload.
Frame ws_frame(std::uint8_t tag, std::span<const std::uint8_t> payload);

// Where the output bytes that follow stand: compact JSON
// {"store":"<id>","offset":<n>,"reset":<bool>,"read_only":<bool>}. `offset`
// is the offset in store `store` of the next output byte sent; `reset` tells
// the client to drop what it shows and take the replay afresh; `read_only`
// says that the session refuses input.
Frame ws_position_frame(std::string_view store, std::uint64_t offset, bool reset, bool read_only);

// Output bytes as a frame: type 2 with the bytes when there are at most 255
// of them, or when gzip does not make them shorter (or fails); otherwise
// type 10 holding one gzip member, level 1 below 64 KiB and level 6 above.
Frame deflate_output_frame(std::span<const std::uint8_t> bytes);

// The same, built in `out`, which is cleared first. When `out` already has
// room for the bytes and the type byte, nothing is allocated for the frame:
// large frames are then allocated and freed by the thread that owns them,
// whichever thread compresses.
void deflate_output_frame_into(std::span<const std::uint8_t> bytes, Frame& out);
// The room deflate_output_frame_into needs in `out` to allocate nothing.
std::size_t output_frame_room(std::size_t n);

}  // namespace quorvane::api_ws
