/*
 * Exercises how a viewer's binary stream messages become tab requests, with the first byte as a
 * tag and the rest as its payload. Typed input first passes a per-session filter that drops a word
 * arriving whole right after its single keys, and a debug line reports each filter verdict.
 * handle_ws_client_message checks read-only flags, the credential, the tab's lock and the
 * per-stream and per-tab bounds before it queues into the shared state. take_pending_requests then
 * hands those requests out in batches. A refusal comes back as a WebSocket close code with a
 * reason.
 */
#include <gtest/gtest.h>

#include "api_ws/client_message.h"
#include "fixtures.h"

namespace quorvane::api_ws {
namespace {

using namespace std::chrono_literals;

// Builds a payload from text so that expected messages read as literals, with the tag byte written
// as an escape at the front.
Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(DedupWsInput, KeysThenTheSameWordIsTypedOnce) {
  WsInputDedup st;
  const auto t0 = MonoInstant{} + 10s;
  EXPECT_EQ(dedup_ws_input(st, b("h"), t0), b("h"));
  EXPECT_EQ(dedup_ws_input(st, b("i"), t0 + 10ms), b("i"));
  // 'h' then 'i' within 50 ms make the memory "hi", so the same word arriving whole is dropped
  // (nullopt) rather than typed twice.
  EXPECT_EQ(dedup_ws_input(st, b("hi"), t0 + 50ms), std::nullopt);
}

TEST(DedupWsInput, ExtensionSendsOnlyTheAddition) {
  WsInputDedup st;
  const auto t0 = MonoInstant{} + 10s;
  EXPECT_EQ(dedup_ws_input(st, b("hi"), t0), b("hi"));
  // "hix" 100 ms after "hi" extends what is remembered, so only the added "x" goes out.
  EXPECT_EQ(dedup_ws_input(st, b("hix"), t0 + 100ms), b("x"));
  // The same three letters after 250 ms go out whole.
  EXPECT_EQ(dedup_ws_input(st, b("hix"), t0 + 350ms), b("hix"));
}

TEST(DedupWsInput, SpaceEmptiesTheMemory) {
  WsInputDedup st;
  const auto t0 = MonoInstant{} + 10s;
  EXPECT_EQ(dedup_ws_input(st, b("a"), t0), b("a"));
  // A space sent on its own clears the remembered "a", so "a " afterwards counts as new text and
  // goes out whole.
  EXPECT_EQ(dedup_ws_input(st, b(" "), t0 + 1ms), b(" "));
  EXPECT_EQ(dedup_ws_input(st, b("a "), t0 + 2ms), b("a "));
}

TEST(DedupWsInput, EscapeSequencesPassUntouched) {
  WsInputDedup st;
  const auto t0 = MonoInstant{} + 10s;
  // Bytes starting with ESC bypass the filter: nothing is remembered, and on the next lines an
  // earlier "x" is still held in recent.
  EXPECT_EQ(dedup_ws_input(st, b("\x1b[A"), t0), b("\x1b[A"));
  EXPECT_FALSE(st.last);
  dedup_ws_input(st, b("x"), t0);
  EXPECT_EQ(dedup_ws_input(st, b("\x1b[A"), t0 + 1ms), b("\x1b[A"));
  EXPECT_EQ(st.recent, b("x"));
  // An empty payload resets and sends nothing.
  EXPECT_EQ(dedup_ws_input(st, b(""), t0 + 2ms), b(""));
}

TEST(WsDebugInputLine, Outcomes) {
  // 0x01 is not printable, so repr shows it as '.', while hex still lists all three bytes.
  const Bytes p = b("hi\x01");
  // Each line holds tab, time, length, hex and repr, then the verdict: no output is DROP, output
  // equal to the input is send-as-is, and a shorter output is send-suffix(kept/total).
  EXPECT_EQ(ws_debug_input_line(2, p, std::nullopt, 1234),
            "[ws-in tab=2 t=1234] len=3 hex=[68 69 01] repr=\"hi.\" -> DROP\n");
  EXPECT_EQ(ws_debug_input_line(0, p, p, 5), "[ws-in tab=0 t=5] len=3 hex=[68 69 01] repr=\"hi.\" -> send-as-is\n");
  EXPECT_EQ(ws_debug_input_line(0, b("hix"), b("x"), 5),
            "[ws-in tab=0 t=5] len=3 hex=[68 69 78] repr=\"hix\" -> send-suffix(1/3)\n");
}

// Two published tabs, id-0 and id-1, share one dedup filter. send defaults to tab id-1, a writable
// session and daemon, and connection 0, so each test overrides only what it exercises.
class HandleWsClientMessage : public ::testing::Test {
 protected:
  std::shared_ptr<daemon_state::SharedState> shared =
      testing::make_shared({testing::make_tab("id-0"), testing::make_tab("id-1")});
  WsInputDedup dedup;

  std::optional<WsCloseReason> send(const Bytes& message, std::string_view tab = "id-1", bool session_ro = false,
                                    bool daemon_ro = false, std::uint64_t connection = 0) {
    WsMessageContext ctx;
    ctx.connection = connection;
    ctx.session_read_only = session_ro;
    ctx.daemon_read_only = daemon_ro;
    ctx.shared = shared.get();
    ctx.tab_id = tab;
    ctx.dedup = &dedup;
    return handle_ws_client_message(message, ctx);
  }
  // Copies the queued requests under the data lock without taking them, so the queue is left as it
  // was.
  daemon_state::PendingRequests pending() {
    return shared->data().with([](daemon_state::SharedStateData& d) { return d.requests; });
  }
  // Tests read this counter before and after sending to count how many messages woke the loop.
  std::uint64_t activity() { return shared->activity_counter()->load(); }
};

TEST_F(HandleWsClientMessage, RefusalsAndTheirCodes) {
  struct Case {
    Bytes message;
    bool session_ro, daemon_ro;
    std::string tab;
    WsCloseReason want;
  };
  // Each refusal maps to a WebSocket close code: 1002 (protocol error) for an empty message, an
  // unknown tag or a bad rename, 1008 (policy violation) for a read-only session or daemon, and
  // 1001 (going away) when the named tab no longer exists.
  const std::vector<Case> cases = {
      {{}, false, false, "id-1", {1002, "empty frame"}},
      {{7}, true, false, "id-1", {1008, "read-only"}},
      {{4, '{', '}'}, false, true, "id-1", {1008, "read-only"}},
      {{1, 'x'}, false, false, "gone", {1001, "tab vanished"}},
      {{2}, false, false, "id-1", {1002, "unknown tag 0x02"}},
      {{255}, false, false, "id-1", {1002, "unknown tag 0xff"}},
      {{8, '{', '}'}, false, false, "id-1", {1002, "bad rename payload"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(send(c.message, c.tab, c.session_ro, c.daemon_ro), c.want) << c.want.reason;
  }
  // None of the refused messages may leave a request behind.
  EXPECT_TRUE(pending().empty());
}

TEST_F(HandleWsClientMessage, RequestsNameTheTabById) {
  const auto before = activity();
  EXPECT_EQ(send(b("\x01ls\n")), std::nullopt);
  EXPECT_EQ(send(b("\x08{\"name\":\"work\"}")), std::nullopt);
  EXPECT_EQ(send({7}), std::nullopt);
  EXPECT_EQ(send({9}), std::nullopt);
  EXPECT_EQ(send(b("\x04{\"cols\":120,\"rows\":40}")), std::nullopt);
  EXPECT_EQ(send(b("\x04not json")), std::nullopt);
  // All six messages count as activity, including the resize whose payload is not JSON.
  EXPECT_EQ(activity(), before + 6);
  // The tab's requests come in the order they were sent: typed input, the
  // rename and the activation together (their order changes nothing), then
  // the close in a later batch.
  const auto renamed = daemon_state::take_pending_requests(*shared);
  // Input keeps the tab id and loses its tag byte: "\x01ls\n" queues "ls\n".
  ASSERT_EQ(renamed.input_requests.size(), 1u);
  EXPECT_EQ(renamed.input_requests[0].tab_id, "id-1");
  EXPECT_EQ(renamed.input_requests[0].bytes, b("ls\n"));
  ASSERT_EQ(renamed.rename_requests.size(), 1u);
  EXPECT_EQ(renamed.rename_requests[0].tab_id, "id-1");
  EXPECT_EQ(renamed.rename_requests[0].name, "work");
  EXPECT_EQ(renamed.activate_request, "id-1");
  EXPECT_TRUE(renamed.close_requests.empty());
  // Here the close comes out only on the second take, and a third take finds nothing left.
  const auto closed = daemon_state::take_pending_requests(*shared);
  EXPECT_EQ(closed.close_requests, std::vector<std::string>{"id-1"});
  EXPECT_TRUE(closed.resize_requests.empty());
  EXPECT_TRUE(daemon_state::take_pending_requests(*shared).empty());
}

// What one stream may have queued and not taken by the step is bounded:
// beyond it the stream is closed with 1013 (try again later) and nothing more
// is queued; other connections are not held, and once the step takes what
// waits the stream may queue again. An activation replaces the last one and
// queues nothing more.
TEST_F(HandleWsClientMessage, WhatOneStreamMayQueueIsBounded) {
  // 1013 is the WebSocket try-again-later code, and the reason text is taken from daemon_state.
  const WsCloseReason full{kCloseTryAgainLater, std::string(daemon_state::kConnectionQueueFull)};
  const std::uint64_t flooding = 7, other = 8;
  const Bytes kinds[] = {{1, 'x'}, b("\x08{\"name\":\"n\"}"), {9}};
  // Renames fill the bound: they never join each other.
  for (std::size_t i = 0; i < daemon_state::kMaxQueuedRequestsPerConnection; ++i) {
    ASSERT_EQ(send(b("\x08{\"name\":\"r\"}"), "id-1", false, false, flooding), std::nullopt) << i;
    ASSERT_EQ(send({7}, "id-1", false, false, flooding), std::nullopt) << i;
  }
  // At the bound, input, rename and close from this stream are all refused with the same close
  // reason.
  for (const Bytes& m : kinds) EXPECT_EQ(send(m, "id-1", false, false, flooding), full);
  // An activation is still accepted at the bound, since it replaces the queued one instead of
  // adding to the queue.
  EXPECT_EQ(send({7}, "id-1", false, false, flooding), std::nullopt);
  // A different connection on the other tab is not held by the flooding stream's bound.
  EXPECT_EQ(send({1, 'y'}, "id-0", false, false, other), std::nullopt);
  const auto taken = daemon_state::take_pending_requests(*shared);
  // The take drains both streams: the flooder's full bound of renames and the other stream's
  // single input.
  EXPECT_EQ(taken.rename_requests.size(), daemon_state::kMaxQueuedRequestsPerConnection);
  EXPECT_EQ(taken.input_requests.size(), 1u);
  EXPECT_TRUE(daemon_state::take_pending_requests(*shared).empty());
  // Once the queue has been taken, each kind the stream was refused is accepted again.
  for (const Bytes& m : kinds) EXPECT_EQ(send(m, "id-1", false, false, flooding), std::nullopt);
}

// A viewer driven by a tool sends a frame a key: however many frames carry
// them, one stream's keys for one tab join what it has queued and not
// taken, in order, bounded by their bytes; another stream's keys queue on
// their own.
TEST_F(HandleWsClientMessage, OneStreamsKeysForOneTabJoinWhatItHasQueued) {
  const std::uint64_t typing = 7, other = 8;
  std::string typed;
  // This sends three times the per-connection request bound, so every send is accepted only if the
  // keys join one request.
  for (std::size_t i = 0; i < 3 * daemon_state::kMaxQueuedRequestsPerConnection; ++i) {
    // Even i gives 'a', 'c', 'e', … and odd i gives '\r'. For example, i=0 gives 'a', i=1 gives
    // '\r' and i=2 gives 'c'. The activation after each key does not split the joined input.
    const std::uint8_t key = static_cast<std::uint8_t>(i % 2 ? '\r' : 'a' + i % 26);
    ASSERT_EQ(send({1, key}, "id-1", false, false, typing), std::nullopt) << i;
    ASSERT_EQ(send({7}, "id-1", false, false, typing), std::nullopt) << i;
    typed.push_back(static_cast<char>(key));
  }
  ASSERT_EQ(send({1, 'O'}, "id-1", false, false, other), std::nullopt);
  const auto taken = daemon_state::take_pending_requests(*shared);
  // The typing stream's keys form one request in send order, and the other stream's 'O' is a
  // second one.
  ASSERT_EQ(taken.input_requests.size(), 2u);
  EXPECT_EQ(std::string(taken.input_requests[0].bytes.begin(), taken.input_requests[0].bytes.end()), typed);
  EXPECT_EQ(std::string(taken.input_requests[1].bytes.begin(), taken.input_requests[1].bytes.end()), "O");
}

// Every kind of message from a session whose credential is gone is refused,
// under the same lock that would queue it.
TEST_F(HandleWsClientMessage, RevokedCredentialQueuesNothing) {
  // Both credentials start valid: they match the fixture's master token and tab id-1's read-write
  // share token.
  const WsCredential master{WsCredentialKind::Master, "master-token"};
  const WsCredential rw{WsCredentialKind::ShareReadWrite, "rw-token"};
  const auto send_as = [&](const WsCredential& who, const Bytes& message) {
    WsMessageContext ctx;
    ctx.shared = shared.get();
    ctx.tab_id = "id-1";
    ctx.dedup = &dedup;
    ctx.credential = &who;
    return handle_ws_client_message(message, ctx);
  };
  const WsCloseReason revoked{1008, "credential revoked"};
  // Changing the daemon's master token revokes the master credential while the session stays open.
  shared->data().with([](daemon_state::SharedStateData& d) { d.master_token = "another"; });
  for (const Bytes& m : {b("\x01ls\n"), b("\x08{\"name\":\"x\"}"), Bytes{7}, Bytes{9}}) {
    EXPECT_EQ(send_as(master, m), revoked);
  }
  // The read-write share credential still matches tab id-1, so its input is queued.
  EXPECT_EQ(send_as(rw, b("\x01ok\n")), std::nullopt);
  // Replacing tab id-1's read-write token (snapshots[1]) revokes that credential too.
  shared->data().with([](daemon_state::SharedStateData& d) {
    d.snapshots[1].share_token_rw = daemon_state::make_shared_text(std::string());
  });
  EXPECT_EQ(send_as(rw, b("\x01no\n")), revoked);
  // Only the input sent before the revocation remains, and none of the refused master messages
  // queued a rename, close or activation.
  const auto p = pending();
  ASSERT_EQ(p.input_requests.size(), 1u);
  EXPECT_EQ(p.input_requests[0].bytes, b("ok\n"));
  EXPECT_TRUE(p.rename_requests.empty());
  EXPECT_TRUE(p.close_requests.empty());
  EXPECT_FALSE(p.activate_request);
}

TEST_F(HandleWsClientMessage, RefusedRenameStillWakesTheLoop) {
  const auto before = activity();
  // A rename payload that is not an object is refused with a close reason, yet the counter still
  // moves by one.
  EXPECT_TRUE(send(b("\x08[]x")));
  EXPECT_EQ(activity(), before + 1);
}

TEST_F(HandleWsClientMessage, LockedTabRefusesInputBeforeTheFilter) {
  shared->data().with([](daemon_state::SharedStateData& d) { d.snapshots[1].locked = true; });
  EXPECT_EQ(send(b("\x01x")), (WsCloseReason{1008, "tab locked"}));
  // The lock check runs before the filter, so the refused bytes leave nothing remembered in dedup.
  EXPECT_FALSE(dedup.last);
  EXPECT_TRUE(pending().input_requests.empty());
}

TEST_F(HandleWsClientMessage, ClosedScheduleLocksTheTab) {
  // A schedule given as "off" makes the tab refuse input with the same reason as the locked flag.
  shared->data().with([](daemon_state::SharedStateData& d) { d.snapshots[1].schedule = model::TabSchedule{"off",
                      "UTC"}; });
  EXPECT_EQ(send(b("\x01x")), (WsCloseReason{1008, "tab locked"}));
}

TEST_F(HandleWsClientMessage, RepeatedInputIsDroppedNotQueued) {
  EXPECT_EQ(send(b("\x01h")), std::nullopt);
  EXPECT_EQ(send(b("\x01i")), std::nullopt);
  // The whole word after its keys is dropped by the filter, yet no close reason is returned, so
  // the stream stays open.
  EXPECT_EQ(send(b("\x01hi")), std::nullopt);
  // Only "h" and "i" were queued.
  EXPECT_EQ(pending().input_requests.size(), 2u);
}

TEST_F(HandleWsClientMessage, InputBeyondTheTabsBoundClosesTheStream) {
  shared->data().with([](daemon_state::SharedStateData& d) {
    // Preloading the tab's byte counter two short of kMaxQueuedInputBytes leaves room for exactly
    // "ab".
    d.snapshots[1].queued_input = std::make_shared<std::atomic<std::uint64_t>>(daemon_state::kMaxQueuedInputBytes - 2);
  });
  EXPECT_EQ(send(Bytes{1, 'a', 'b'}), std::nullopt);
  // One more byte would pass the bound, so the stream is closed with 1013 and 'c' is not queued.
  EXPECT_EQ(send(Bytes{1, 'c'}), (WsCloseReason{1013, "input queue full: the tab is not reading its input"}));
  EXPECT_EQ(pending().input_requests.size(), 1u);
}

}  // namespace
}  // namespace quorvane::api_ws
