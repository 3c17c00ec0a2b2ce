/*
 * Tests the WebSocket frame reader and the server-side frame builders. client_frame builds client
 * frames with any of the three length forms, masked or not. WsWireReader::next takes a byte span
 * and returns how many bytes it used. It sets an event only when a whole message or control frame
 * is done, or a Fail event with a close code when the protocol is broken. Each test makes its own
 * reader, because a reader carries fragment state between calls.
 */
#include <gtest/gtest.h>

#include "api_ws/ws_wire.h"

namespace quorvane::api_ws {
namespace {

// A masked client frame as a browser would send it.
std::vector<std::uint8_t> client_frame(std::uint8_t first, const std::vector<std::uint8_t>& payload,
                                       bool masked = true) {
  std::vector<std::uint8_t> f{first};
  const std::uint8_t m = masked ? 0x80 : 0;
  const std::size_t n = payload.size();
  // The length takes 7 bits below 126, then 126 followed by a 16-bit big-endian length, else 127
  // with a 64-bit one. For example, 300 bytes gives 126, 0x01, 0x2C.
  if (n < 126) {
    f.push_back(static_cast<std::uint8_t>(m | n));
  } else if (n <= 0xFFFF) {
    f.push_back(m | 126);
    f.push_back(static_cast<std::uint8_t>(n >> 8));
    f.push_back(static_cast<std::uint8_t>(n));
  } else {
    f.push_back(m | 127);
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<std::uint8_t>(std::uint64_t{n} >> (8 * i)));
  }
  // Fixed mask key: payload byte i is XORed with key[i & 3], which the reader must undo.
  const std::uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) f.insert(f.end(), key, key + 4);
  for (std::size_t i = 0; i < n; ++i) f.push_back(masked ? payload[i] ^ key[i & 3] : payload[i]);
  return f;
}

TEST(WsWireReader, ReadsAMaskedBinaryMessage) {
  WsWireReader r;
  const auto f = client_frame(0x82, {1, 'l', 's'});
  std::optional<WsEvent> e;
  // Three bytes stop short of the 4-byte mask key, so next uses nothing and sets no event. The
  // caller must hand the same bytes back with more appended, as the next call does.
  EXPECT_EQ(r.next(std::span(f).first(3), e), 0u);  // incomplete
  EXPECT_FALSE(e);
  EXPECT_EQ(r.next(f, e), f.size());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, WsEvent::Kind::Binary);
  EXPECT_EQ(e->payload, (std::vector<std::uint8_t>{1, 'l', 's'}));
}

// 0x02 opens a binary message without FIN, a ping (0x89) comes between, and 0x80 ends it with FIN.
// The ping is reported at once and the binary message only when complete, payloads joined. Each
// call must use at least one byte or the loop would not end.
TEST(WsWireReader, JoinsFragmentsAndPassesControlFramesBetween) {
  WsWireReader r;
  std::vector<std::uint8_t> all = client_frame(0x02, {1, 'a'});
  const auto ping = client_frame(0x89, {'p'});
  all.insert(all.end(), ping.begin(), ping.end());
  const auto last = client_frame(0x80, {'b'});
  all.insert(all.end(), last.begin(), last.end());
  std::span<const std::uint8_t> rest(all);
  std::vector<WsEvent> events;
  while (!rest.empty()) {
    std::optional<WsEvent> e;
    const std::size_t used = r.next(rest, e);
    ASSERT_GT(used, 0u);
    rest = rest.subspan(used);
    if (e) events.push_back(*e);
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, WsEvent::Kind::Ping);
  EXPECT_EQ(events[0].payload, (std::vector<std::uint8_t>{'p'}));
  EXPECT_EQ(events[1].kind, WsEvent::Kind::Binary);
  EXPECT_EQ(events[1].payload, (std::vector<std::uint8_t>{1, 'a', 'b'}));
}

TEST(WsWireReader, CloseCarriesThePeersCode) {
  WsWireReader r;
  // The close payload begins with a 16-bit big-endian code: 0x03, 0xE8 is 1000. The text after it
  // is not checked here.
  const auto f = client_frame(0x88, {0x03, 0xE8, 'b', 'y', 'e'});
  std::optional<WsEvent> e;
  r.next(f, e);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, WsEvent::Kind::Close);
  EXPECT_EQ(e->code, 1000);
}

struct BadFrame {
  const char* name;
  std::vector<std::uint8_t> bytes;
  std::uint16_t code;
};

TEST(WsWireReader, RefusesWhatTheProtocolForbids) {
  // Length form 127 with bytes 00 00 00 00 00 10 00 01 is 0x100001, one byte past 1 MiB. No mask
  // key or payload follows, so the head alone must be enough to fail with 1009.
  std::vector<std::uint8_t> too_big{0x82, 0x80 | 127, 0, 0, 0, 0, 0, 0x10, 0, 1};  // 1 MiB + 1
  // Forbidden shapes fail with 1002: no mask, an RSV bit set (0xC2), opcode 3, a ping without FIN
  // (0x09), and a continuation with no message begun. Size fails with 1009.
  const std::vector<BadFrame> cases = {
      {"unmasked", client_frame(0x82, {1}, false), 1002},
      {"rsv bit (no extension agreed)", client_frame(0xC2, {1}), 1002},
      {"unknown opcode", client_frame(0x83, {1}), 1002},
      {"fragmented ping", client_frame(0x09, {1}), 1002},
      {"continuation without start", client_frame(0x80, {1}), 1002},
      {"frame over 1 MiB", too_big, 1009},
  };
  for (const auto& c : cases) {
    WsWireReader r;
    std::optional<WsEvent> e;
    r.next(c.bytes, e);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->kind, WsEvent::Kind::Fail) << c.name;
    EXPECT_EQ(e->code, c.code) << c.name;
  }
}

TEST(WsWireReader, MessageOver2MiBIsRefused) {
  WsWireReader r;
  const std::vector<std::uint8_t> mib(1'048'576, 'x');
  const auto a = client_frame(0x02, mib);
  const auto b = client_frame(0x00, mib);
  const auto c = client_frame(0x80, {'y'});
  std::optional<WsEvent> e;
  // Two fragments of exactly 1 MiB are taken and held without an event. The final byte brings the
  // message past 2 MiB, and only then does it fail with 1009.
  EXPECT_EQ(r.next(a, e), a.size());
  EXPECT_FALSE(e);
  EXPECT_EQ(r.next(b, e), b.size());
  EXPECT_FALSE(e);
  r.next(c, e);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, WsEvent::Kind::Fail);
  EXPECT_EQ(e->code, 1009);
}

TEST(WsServerFrameHead, LengthForms) {
  // 125 fits the 7-bit form and 126 needs the 16-bit form, 0x007E in bytes 2 and 3. 70000 is
  // 0x011170 and needs the 64-bit form, its low three bytes at 7 to 9. 0x82 is FIN plus binary.
  auto h = ws_server_frame_head(WsOpcode::Binary, 125);
  EXPECT_EQ(h.size, 2u);
  EXPECT_EQ(h.bytes[0], 0x82);
  EXPECT_EQ(h.bytes[1], 125);
  h = ws_server_frame_head(WsOpcode::Binary, 126);
  EXPECT_EQ(h.size, 4u);
  EXPECT_EQ(h.bytes[1], 126);
  EXPECT_EQ(h.bytes[3], 126);
  h = ws_server_frame_head(WsOpcode::Binary, 70'000);
  EXPECT_EQ(h.size, 10u);
  EXPECT_EQ(h.bytes[1], 127);
  EXPECT_EQ(h.bytes[7], 0x01);
  EXPECT_EQ(h.bytes[8], 0x11);
  EXPECT_EQ(h.bytes[9], 0x70);
}

TEST(WsCloseFrame, CodeThenReason) {
  // The payload is the code then the reason: 1002 is 0x03EA, and 2 code bytes plus a 16-byte
  // reason make a length of 18, after 2 head bytes.
  const auto f = ws_close_frame(1002, "unknown tag 0x02");
  ASSERT_EQ(f.size(), 2u + 2u + 16u);
  EXPECT_EQ(f[0], 0x88);
  EXPECT_EQ(f[1], 18);
  EXPECT_EQ(f[2], 0x03);
  EXPECT_EQ(f[3], 0xEA);
  EXPECT_EQ(std::string(f.begin() + 4, f.end()), "unknown tag 0x02");
}

}  // namespace
}  // namespace quorvane::api_ws
