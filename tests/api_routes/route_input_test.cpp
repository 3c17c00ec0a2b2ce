#include "api_routes/route_input.h"

#include <gtest/gtest.h>

#include "api_routes/route_lock_meta.h"
#include "api_routes/route_rename.h"
#include "fixtures.h"

namespace quorvane::api_routes {
namespace {

using namespace testing;

// Rules that are closed, and open, at every moment.
const model::TabSchedule kAlwaysClosed{"Mo-Su off", "UTC"};
const model::TabSchedule kAlwaysOpen{"24/7", "UTC"};

TEST(Input, PathsLocksAndQueuedBytes) {
  install_test_logger();
  struct Case {
    const char* path;
    std::string body;
    int status;
    std::string answer;
    const char* queued_id;  // nullptr: nothing queued
  };
  const std::string binary("\x01\xff\x00z", 4);
  const Case cases[] = {
      {"/tabs/0/input", "echo hi-$((6*7))\n", 200, R"({"sent":17})", "id-open"},
      {"/tabs/by-id/id-open/input", binary, 200, R"({"sent":4})", "id-open"},
      {"/tabs/0/input", "", 200, R"({"sent":0})", "id-open"},
      {"/tabs/3/input", "x", 200, R"({"sent":1})", "id-sched-open"},
      {"/tabs/1/input", "x", 403, R"({"error":"tab is locked"})", nullptr},
      {"/tabs/by-id/id-manual/input", "x", 403, R"({"error":"tab is locked"})", nullptr},
      {"/tabs/2/input", "x", 403, R"({"error":"tab is locked"})", nullptr},
      {"/tabs/4/input", "x", 404, R"({"error":"tab not found"})", nullptr},
      {"/tabs//input", "x", 404, R"({"error":"tab not found"})", nullptr},
      {"/tabs/by-id/unknown/input", "x", 404, R"({"error":"tab not found"})", nullptr},
      {"/tabs/input", "x", 404, R"({"error":"invalid tab key"})", nullptr},
      {"/tab/0/input", "x", 404, R"({"error":"invalid tab key"})", nullptr},
      {"/tabs/0/inputs", "x", 404, R"({"error":"invalid tab key"})", nullptr},
  };
  for (const Case& c : cases) {
    daemon_state::SharedState state;
    daemon_state::TabSnapshot manual = snapshot("id-manual", "m");
    manual.locked = true;
    daemon_state::TabSnapshot closed = snapshot("id-closed", "c");
    closed.schedule = kAlwaysClosed;
    daemon_state::TabSnapshot open = snapshot("id-sched-open", "o");
    open.schedule = kAlwaysOpen;
    publish(state, {snapshot("id-open", "a"), manual, closed, open});
    api::ResponseWriter w;
    route_post_input(w, state, c.path, c.body);
    const Response r = parse(w);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.answer) << c.path;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    const auto queue = state.data().with([](daemon_state::SharedStateData& d) { return d.requests.input_requests; });
    if (c.queued_id) {
      ASSERT_EQ(queue.size(), 1u) << c.path;
      EXPECT_EQ(queue[0].tab_id, c.queued_id);
      EXPECT_EQ(std::string(queue[0].bytes.begin(), queue[0].bytes.end()), c.body);
    } else {
      EXPECT_TRUE(queue.empty()) << c.path;
    }
  }
}

// Input that would take what waits for one tab past the bound is refused
// with 503, and nothing is queued. What waits counts wherever it is: queued
// requests, requests the step took and holds (behind the tab's rebuild, in
// its backlog), and what the tab's loop holds unwritten; once sent or
// dropped it counts no more. Other tabs' input does not count.
TEST(Input, QueuedInputIsBoundedPerTab) {
  install_test_logger();
  const std::uint64_t bound = daemon_state::kMaxQueuedInputBytes;
  struct Case {
    const char* name;
    std::uint64_t unwritten;   // held by the tab's loop
    std::uint64_t queued;      // requests for the tab still queued
    std::uint64_t taken;       // requests for the tab the step took and holds
    bool taken_done;           // ... and has sent or dropped since
    std::uint64_t elsewhere;   // requests for another tab
    std::size_t body;
    int status;
  } cases[] = {
      {"up to the bound", bound - 10, 0, 0, false, 0, 10, 200},
      {"one byte over", bound - 10, 0, 0, false, 0, 11, 503},
      {"queued requests count", 0, bound - 5, 0, false, 0, 6, 503},
      {"requests held behind the tab's job count", 0, 0, bound - 5, false, 0, 6, 503},
      {"all count", bound / 4, bound / 4, bound / 2, false, 0, 1, 503},
      {"sent or dropped, they count no more", 0, 0, bound, true, 0, bound, 200},
      {"another tab's input does not count", 0, 0, 0, false, bound, 4096, 200},
      {"full already, empty post", bound, 0, 0, false, 0, 0, 200},
  };
  for (const Case& c : cases) {
    daemon_state::SharedState state;
    daemon_state::TabSnapshot a = snapshot("id-a", "a");
    a.queued_input = std::make_shared<std::atomic<std::uint64_t>>(c.unwritten);
    publish(state, {a, snapshot("id-b", "b")});
    const auto post = [&](const char* path, std::uint64_t n) {
      api::ResponseWriter w;
      route_post_input(w, state, path, std::string(n, 'q'));
      return parse(w).status;
    };
    std::optional<daemon_state::PendingRequests> taken;
    if (c.taken) {
      ASSERT_EQ(post("/tabs/0/input", c.taken), 200) << c.name;
      taken = daemon_state::take_pending_requests(state);
      if (c.taken_done) taken.reset();
    }
    if (c.queued) {
      ASSERT_EQ(post("/tabs/0/input", c.queued), 200) << c.name;
    }
    if (c.elsewhere) {
      ASSERT_EQ(post("/tabs/1/input", c.elsewhere), 200) << c.name;
    }
    api::ResponseWriter w;
    route_post_input(w, state, "/tabs/0/input", std::string(c.body, 'x'));
    const Response r = parse(w);
    EXPECT_EQ(r.status, c.status) << c.name;
    const std::size_t before = (c.queued ? 1 : 0) + (c.elsewhere ? 1 : 0);
    const auto queue = state.data().with([](daemon_state::SharedStateData& d) { return d.requests.input_requests; });
    if (c.status == 503) {
      EXPECT_EQ(r.body, R"({"error":"input queue full: the tab is not reading its input"})") << c.name;
      EXPECT_EQ(queue.size(), before) << c.name;
    } else {
      EXPECT_EQ(queue.size(), before + 1) << c.name;
    }
  }
}

TEST(Input, LogLineNamesTheIndexEvenForTheIdForm) {
  install_test_logger();
  daemon_state::SharedState state;
  publish(state, {snapshot("a", "a"), snapshot("b", "b")});
  api::ResponseWriter w;
  route_post_input(w, state, "/tabs/by-id/b/input", "hello");
  EXPECT_TRUE(logged("quorvane::api::input", "API: sending 5 bytes of input to tab 1"));
}

}  // namespace
}  // namespace quorvane::api_routes

namespace quorvane::api_routes {
namespace {

using namespace testing;

std::size_t refusal_lines(std::string_view target, std::string_view cause) {
  std::size_t n = 0;
  for (const lib::LogEntry& e : lib::log_ring_tail(500)) {
    if (e.level == "WARN" && e.target == target && e.msg.find(cause) != std::string::npos) ++n;
  }
  return n;
}

// What one connection may have queued and not taken by the step is bounded:
// beyond it the request is answered 503 at once and not queued, while other
// connections are not held; once the step takes what waits, the connection
// may queue again. Refusals a client repeats at will are logged once per
// interval, not once each: a thousand of them never push the other records
// out of the log.
TEST(Input, WhatOneConnectionMayQueueIsBoundedAndItsRefusalsLoggedOnce) {
  install_test_logger();
  daemon_state::SharedState state;
  daemon_state::TabSnapshot a = snapshot("id-a", "a");
  a.queued_input = std::make_shared<std::atomic<std::uint64_t>>(0);
  publish(state, {a, snapshot("id-b", "b")});
  const auto post = [&](const char* path, std::uint64_t connection, std::size_t n = 1) {
    api::ResponseWriter w;
    route_post_input(w, state, path, std::string(n, 'x'), connection);
    return parse(w);
  };
  const std::uint64_t flooding = 3, other = 4;
  // Renames fill the bound: they never join each other.
  for (std::size_t i = 0; i < daemon_state::kMaxQueuedRequestsPerConnection; ++i) {
    api::ResponseWriter w;
    route_post_rename(w, state, "/tabs/1/rename", "n", flooding);
    ASSERT_EQ(parse(w).status, 200) << i;
  }
  const std::string_view queue_target = daemon_state::kQueueLogTarget;
  const std::size_t connection_lines = refusal_lines(queue_target, daemon_state::kConnectionQueueFull);
  for (int i = 0; i < 1000; ++i) {
    const Response r = post("/tabs/0/input", flooding);
    ASSERT_EQ(r.status, 503);
    ASSERT_EQ(r.body, R"({"error":"too many requests of this connection are waiting for the daemon; try again"})");
  }
  EXPECT_LE(refusal_lines(queue_target, daemon_state::kConnectionQueueFull), connection_lines + 1);
  EXPECT_EQ(post("/tabs/0/input", other).status, 200);
  EXPECT_EQ(post("/tabs/0/input", 0).status, 200);

  // The tab's own bound, full: its refusals are logged once too.
  a.queued_input->store(daemon_state::kMaxQueuedInputBytes);
  const std::size_t input_lines = refusal_lines(kInputLogTarget, daemon_state::kInputQueueFull);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(post("/tabs/0/input", other).status, 503);
  EXPECT_LE(refusal_lines(kInputLogTarget, daemon_state::kInputQueueFull), input_lines + 1);
  a.queued_input->store(0);

  const daemon_state::PendingRequests taken = daemon_state::take_pending_requests(state);
  EXPECT_EQ(taken.input_requests.size(), 2u);
  EXPECT_EQ(post("/tabs/0/input", flooding).status, 200);
}

// A client that types a key a request is bounded by the bytes it typed, not
// by its requests: one connection's input for one tab joins what it has
// queued and not taken, in order and in the tab's bound, however many
// requests carried it. Input of another connection, and input asked after a
// change whose order matters, is queued on its own, so no byte applies
// before what was asked ahead of it.
TEST(Input, OneConnectionsInputForOneTabJoinsWhatItHasQueued) {
  install_test_logger();
  daemon_state::SharedState state;
  publish(state, {snapshot("id-a", "a"), snapshot("id-b", "b")});
  const auto post = [&](const char* path, std::uint64_t connection, std::string body) {
    api::ResponseWriter w;
    route_post_input(w, state, path, std::move(body), connection);
    return parse(w).status;
  };
  const std::uint64_t typing = 5, other = 6;
  std::string typed;
  for (std::size_t i = 0; i < 3 * daemon_state::kMaxQueuedRequestsPerConnection; ++i) {
    const std::string key(1, static_cast<char>('a' + i % 26));
    ASSERT_EQ(post("/tabs/0/input", typing, key), 200) << i;
    typed += key;
  }
  ASSERT_EQ(post("/tabs/1/input", typing, "B"), 200);
  ASSERT_EQ(post("/tabs/0/input", other, "O"), 200);
  ASSERT_EQ(post("/tabs/0/input", typing, "z"), 200);
  api::ResponseWriter unlock;
  route_post_lock(unlock, state, "/tabs/by-id/id-a/lock", R"({"on":false})", typing);
  ASSERT_EQ(parse(unlock).status, 200);
  ASSERT_EQ(post("/tabs/0/input", typing, "after"), 200);
  EXPECT_EQ(state.input_holds()->held("id-a"), typed.size() + 1 + 1 + 5);

  const auto bytes = [](const daemon_state::InputRequest& r) {
    return r.tab_id + ":" + std::string(r.bytes.begin(), r.bytes.end());
  };
  std::optional<daemon_state::PendingRequests> first = daemon_state::take_pending_requests(state);
  ASSERT_EQ(first->input_requests.size(), 4u);
  EXPECT_EQ(bytes(first->input_requests[0]), "id-a:" + typed);
  EXPECT_EQ(bytes(first->input_requests[1]), "id-b:B");
  EXPECT_EQ(bytes(first->input_requests[2]), "id-a:O");
  EXPECT_EQ(bytes(first->input_requests[3]), "id-a:z");
  EXPECT_TRUE(first->lock_requests.empty());
  const daemon_state::PendingRequests second = daemon_state::take_pending_requests(state);
  EXPECT_EQ(second.lock_requests.size(), 1u);
  ASSERT_EQ(second.input_requests.size(), 1u);
  EXPECT_EQ(bytes(second.input_requests[0]), "id-a:after");
  first.reset();
  EXPECT_EQ(state.input_holds()->held("id-a"), 5u) << "a joined request gives back all it holds";
}

}  // namespace
}  // namespace quorvane::api_routes
