/*
 * Parses WebSocket frames sent by a client and builds the frames the server sends back.
 * WsWireReader::next consumes at most one frame per call and keeps a fragmented message's kind and
 * bytes between calls. It returns an event once a control frame or a final fragment arrives.
 * ws_server_frame_head encodes the header of an unmasked final frame. The control and close
 * builders cap their payloads at the 125-byte control limit.
 */
#include "api_ws/ws_wire.h"

#include <algorithm>

namespace quorvane::api_ws {
namespace {

constexpr std::size_t kMaxControlPayload = 125;

WsEvent fail(std::uint16_t code, std::string_view reason) {
  WsEvent e;
  e.kind = WsEvent::Kind::Fail;
  e.code = code;
  e.reason = std::string(reason);
  return e;
}

bool is_control(std::uint8_t op) { return op >= 8; }
bool known_opcode(std::uint8_t op) { return op <= 2 || (op >= 8 && op <= 10); }

}  // namespace

// Returns the bytes used: 0 means the frame is not yet complete, so the caller should keep them
// and call again with more. A failure returns all the bytes given, and the event then carries the
// close code and reason.
std::size_t WsWireReader::next(std::span<const std::uint8_t> data, std::optional<WsEvent>& event) {
  event.reset();
  if (data.size() < 2) return 0;
  const std::uint8_t b0 = data[0];
  const std::uint8_t b1 = data[1];
  const bool fin = (b0 & 0x80) != 0;
  const std::uint8_t op = b0 & 0x0F;
  // Any reserved bit set, or an opcode other than 0 to 2 or 8 to 10, ends the stream with protocol
  // error 1002.
  if ((b0 & 0x70) != 0 || !known_opcode(op)) {
    event = fail(1002, kWireBadFrame);
    return data.size();
  }
  // Client frames must be masked, so an unmasked frame is refused before its length is read.
  if ((b1 & 0x80) == 0) {
    event = fail(1002, kWireUnmasked);
    return data.size();
  }
  std::uint64_t len = b1 & 0x7F;
  std::size_t pos = 2;
  // Length 126 means a 16-bit length follows and 127 means a 64-bit one, both big-endian; each
  // returns 0 until those length bytes have arrived.
  if (len == 126) {
    if (data.size() < 4) return 0;
    len = (std::uint64_t{data[2]} << 8) | data[3];
    pos = 4;
  } else if (len == 127) {
    if (data.size() < 10) return 0;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | data[2 + i];
    pos = 10;
  }
  if (is_control(op) && (!fin || len > kMaxControlPayload)) {
    event = fail(1002, kWireBadFrame);
    return data.size();
  }
  // The size limit is checked before waiting for the body, so an oversized frame is refused
  // without buffering its payload.
  if (len > kMaxFrameBytes) {
    event = fail(kCloseTooBig, kWireTooBig);
    return data.size();
  }
  if (data.size() < pos + 4 + len) return 0;
  const std::uint8_t* mask = data.data() + pos;
  const std::uint8_t* body = mask + 4;
  const std::size_t n = static_cast<std::size_t>(len);
  const std::size_t used = pos + 4 + n;

  auto unmask_into = [&](std::vector<std::uint8_t>& out) {
    const std::size_t base = out.size();
    out.resize(base + n);
    for (std::size_t i = 0; i < n; ++i) out[base + i] = body[i] ^ mask[i & 3];
  };

  // Control frames are handled before the fragment state is touched, so a ping between two
  // fragments of a message leaves that message intact.
  if (is_control(op)) {
    WsEvent e;
    unmask_into(e.payload);
    if (op == static_cast<std::uint8_t>(WsOpcode::Close)) {
      e.kind = WsEvent::Kind::Close;
      // A close with fewer than two payload bytes leaves the code unset.
      if (e.payload.size() >= 2) e.code = static_cast<std::uint16_t>((e.payload[0] << 8) | e.payload[1]);
    } else {
      e.kind = op == static_cast<std::uint8_t>(WsOpcode::Ping) ? WsEvent::Kind::Ping : WsEvent::Kind::Pong;
    }
    event = std::move(e);
    return used;
  }

  // A continuation needs an open message, and a new text or binary frame needs none open; either
  // mismatch is a protocol error.
  if (op == static_cast<std::uint8_t>(WsOpcode::Continuation)) {
    if (!message_kind_) {
      event = fail(1002, kWireBadFrame);
      return data.size();
    }
  } else {
    if (message_kind_) {
      event = fail(1002, kWireBadFrame);
      return data.size();
    }
    message_kind_ = static_cast<WsOpcode>(op);
    message_.clear();
  }
  // The limit covers the whole message so far, not only this fragment.
  if (message_.size() + n > kMaxMessageBytes) {
    event = fail(kCloseTooBig, kWireTooBig);
    return data.size();
  }
  unmask_into(message_);
  if (fin) {
    WsEvent e;
    e.kind = *message_kind_ == WsOpcode::Text ? WsEvent::Kind::Text : WsEvent::Kind::Binary;
    e.payload = std::move(message_);
    message_ = {};
    message_kind_.reset();
    event = std::move(e);
  }
  return used;
}

// FIN is always set and the mask bit never is. For example, a 300-byte payload gives the header
// 0x81 (for text), 126, 0x01, 0x2C, 4 bytes long.
WsFrameHead ws_server_frame_head(WsOpcode opcode, std::uint64_t payload_len) {
  WsFrameHead h;
  h.bytes[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode));
  if (payload_len < 126) {
    h.bytes[1] = static_cast<std::uint8_t>(payload_len);
    h.size = 2;
  } else if (payload_len <= 0xFFFF) {
    h.bytes[1] = 126;
    h.bytes[2] = static_cast<std::uint8_t>(payload_len >> 8);
    h.bytes[3] = static_cast<std::uint8_t>(payload_len);
    h.size = 4;
  } else {
    h.bytes[1] = 127;
    for (int i = 0; i < 8; ++i) h.bytes[2 + i] = static_cast<std::uint8_t>(payload_len >> (8 * (7 - i)));
    h.size = 10;
  }
  return h;
}

std::vector<std::uint8_t> ws_control_frame(WsOpcode opcode, std::span<const std::uint8_t> payload) {
  // A longer payload is cut to 125 bytes rather than refused.
  const std::size_t n = std::min(payload.size(), kMaxControlPayload);
  const WsFrameHead h = ws_server_frame_head(opcode, n);
  std::vector<std::uint8_t> f(h.bytes.begin(), h.bytes.begin() + static_cast<std::ptrdiff_t>(h.size));
  f.insert(f.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
  return f;
}

std::vector<std::uint8_t> ws_close_frame(std::uint16_t code, std::string_view reason) {
  std::vector<std::uint8_t> p;
  p.push_back(static_cast<std::uint8_t>(code >> 8));
  p.push_back(static_cast<std::uint8_t>(code));
  // The two code bytes count toward the 125, leaving at most 123 reason bytes.
  const std::size_t n = std::min(reason.size(), kMaxControlPayload - 2);
  p.insert(p.end(), reason.begin(), reason.begin() + static_cast<std::ptrdiff_t>(n));
  return ws_control_frame(WsOpcode::Close, p);
}

}  // namespace quorvane::api_ws
