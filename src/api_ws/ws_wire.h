// The WebSocket wire format (RFC 6455) as the stream's server speaks it:
// client frames read and checked (masked, no extensions, size limits,
// fragments joined), server frames written unmasked. No I/O here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::api_ws {

inline constexpr std::size_t kMaxMessageBytes = 2'097'152;
inline constexpr std::size_t kMaxFrameBytes = 1'048'576;
inline constexpr std::size_t kReadBufferBytes = 131'072;

enum class WsOpcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseTooBig = 1009;
// Close codes of the protocol layer's own refusals.
inline constexpr std::string_view kWireBadFrame = "bad frame";
inline constexpr std::string_view kWireUnmasked = "unmasked frame";
inline constexpr std::string_view kWireTooBig = "message too big";

struct WsEvent {
  enum class Kind { Binary, Text, Ping, Pong, Close, Fail };
  Kind kind = Kind::Binary;
  std::vector<std::uint8_t> payload;  // message or control payload
  std::uint16_t code = 0;             // Close: the peer's code (0: none); Fail: ours
  std::string reason;                 // Fail: our reason
};

class WsWireReader {
 public:
  // Parses at most one frame from the front of `data`. Returns the number of
  // bytes it used (0 when the frame is not complete yet) and sets `event`
  // when the frame completed a message or was a control frame. After a Fail
  // the reader must not be used again.
  std::size_t next(std::span<const std::uint8_t> data, std::optional<WsEvent>& event);

 private:
  std::vector<std::uint8_t> message_;
  std::optional<WsOpcode> message_kind_;
};

// The header of an unmasked server frame with FIN set (2 to 10 bytes).
struct WsFrameHead {
  std::array<std::uint8_t, 10> bytes{};
  std::size_t size = 0;
};
WsFrameHead ws_server_frame_head(WsOpcode opcode, std::uint64_t payload_len);

// A whole close frame: code (big-endian) and reason (cut to 123 bytes).
std::vector<std::uint8_t> ws_close_frame(std::uint16_t code, std::string_view reason);
// A whole control frame with the payload (cut to 125 bytes).
std::vector<std::uint8_t> ws_control_frame(WsOpcode opcode, std::span<const std::uint8_t> payload);

}  // namespace quorvane::api_ws
