/*
 * Tests how fleet_lines turns the fleet graph into one line per agent working on a task, and how
 * the fleet command handles replies from a FakeDaemon; each reply case gets a fresh daemon.
 */
#include <gtest/gtest.h>

#include "capture.h"
#include "cli/client_handlers.h"
#include "cli/work_fleet.h"
#include "fake_daemon.h"

namespace quorvane::cli {
namespace {

using testing::ApiEnv;
using testing::capture;
using testing::FakeDaemon;
using testing::FakeReply;
using testing::FakeRequest;

// Only works_on edges become lines. The "agent:" prefix is stripped, a known task shows its label
// and an unknown one its id, and 59,999 ms remaining rounds down to "59s left". A lease flag with
// no time reads "[leased]", and a false or missing flag reads "[NO LEASE]".
TEST(FleetLines, OneLinePerWorksOnEdge) {
  model::Graph g;
  g.nodes = {{"task:t1", "task", "Fix the build", "awarded", {}}, {"task:t2", "task", "t2", "done", {}}};
  g.edges = {
      {"agent:alice", "task:t1", "works_on", {}, true, 59'999},
      {"agent:bob", "task:t1", "bid", "3", {}, {}},
      {"agent:bob", "task:t2", "works_on", {}, true, {}},
      {"agent:", "task:t2", "works_on", {}, false, 1000},
      {"carol", "task:gone", "works_on", {}, {}, {}},
  };
  EXPECT_EQ(work::fleet_lines(g),
            "alice \u2192 Fix the build  [lease 59s left]\n"
            "bob \u2192 t2  [leased]\n"
            " \u2192 t2  [NO LEASE]\n"
            "carol \u2192 task:gone  [NO LEASE]\n");
  // After these edits only the bid edge remains, so the output is empty.
  g.edges.erase(g.edges.begin());
  g.edges.resize(1);
  EXPECT_EQ(work::fleet_lines(g), "");
}

// A missing edges list or non-JSON is a shape error with exit 1. --json prints the body unchanged
// plus a newline, and a non-200 status is reported even with --json. Each case makes exactly one
// request to /fleet with the bearer token.
TEST(FleetCommand, Replies) {
  const std::string empty = R"({"nodes":[{"id":"host:h","kind":"host","label":"h","status":"self"}],"edges":[]})";
  const struct {
    std::vector<std::string> words;
    int status;
    std::string body;
    int code;
    std::string out, err;
  } cases[] = {
      {{}, 200, empty, 0, std::string(work::kNobodyWorking), ""},
      {{"x", "--json"}, 200, empty, 0, empty + "\n", ""},
      {{}, 200, R"({"nodes":[]})", 1, "", "fleet: unexpected response shape\n"},
      {{}, 200, "not json", 1, "", "fleet: unexpected response shape\n"},
      {{"--json"}, 500, "{}", 1, "", "fleet: http status: 500\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeDaemon d([&](const FakeRequest&) { return FakeReply{c.status, c.body}; });
    ApiEnv env(d.url(), "tok");
    const auto r = capture([&] { return work::fleet(c.words); });
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    ASSERT_EQ(d.requests().size(), 1u);
    EXPECT_EQ(d.requests()[0].target, "/fleet");
    EXPECT_EQ(d.requests()[0].headers.at("authorization"), "Bearer tok");
  }
}

}  // namespace
}  // namespace quorvane::cli
