// POST /tabs/<key>/resize over hand-made snapshots.
#include "api_routes/route_resize.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace quorvane::api_routes {
namespace {

using namespace testing;

// Every case runs on a fresh state holding "id-a" at index 0 and "id-b" at index 1. Each accepted
// case aims at id-b, by index "1", by "+1" or by id, so the queue check can expect that tab id in
// all of them.
TEST(ResizeRoute, BodiesKeysAndTheQueuedRequest) {
  struct Case {
    const char* what;
    const char* path;
    std::string body;
    int status;
    std::string answer;  // exact, or a prefix when it ends in "*"
    bool queued;
    bool pin;
    // cols and rows are zero, and pin is false, in every case that queues nothing or queues a
    // clear.
    std::uint16_t cols, rows;
  };
  // The table fixes the check order. The body and the size bound are judged before the tab key, so
  // "/tabs/9" still answers 400. Each side may be at most 1024, and the too-large message echoes
  // the size. Values that do not fit in 16 bits (65536), negatives, floats, cols under 2 or rows
  // under 1 get the generic message instead. "clear":true queues an unpin with zero sizes,
  // whatever sizes come with it. Unknown members such as "x" are ignored.
  const Case cases[] = {
      {"pin by index", "/tabs/1/resize", R"({"cols":100,"rows":30})", 200, R"({"queued":"resize"})", true, true, 100,
       30},
      {"pin by id", "/tabs/by-id/id-b/resize", R"({"cols":2,"rows":1,"x":0})", 200, R"({"queued":"resize"})", true,
       true, 2, 1},
      {"largest grid", "/tabs/+1/resize", R"({"cols":1024,"rows":1024})", 200, R"({"queued":"resize"})", true, true,
       1024, 1024},
      {"grid too large", "/tabs/1/resize", R"({"cols":65535,"rows":65535})", 400,
       R"({"error":"pinned size 65535x65535 too large: at most 1024 columns and as many rows"})", false, false, 0, 0},
      {"one column past the bound", "/tabs/1/resize", R"({"cols":1025,"rows":16})", 400,
       R"({"error":"pinned size 1025x16 too large: at most 1024 columns and as many rows"})", false, false, 0, 0},
      {"too tall", "/tabs/1/resize", R"({"cols":80,"rows":1025})", 400,
       R"({"error":"pinned size 80x1025 too large: at most 1024 columns and as many rows"})", false, false, 0, 0},
      {"too large before an unknown tab", "/tabs/9/resize", R"({"cols":6000,"rows":6000})", 400,
       R"({"error":"pinned size 6000x6000 too large: at most 1024 columns and as many rows"})", false, false, 0, 0},
      {"clear wins over sizes", "/tabs/by-id/id-b/resize", R"({"clear":true,"cols":1})", 200,
       R"({"queued":"resize"})", true, false, 0, 0},
      {"cols 1", "/tabs/1/resize", R"({"cols":1,"rows":5})", 400,
       R"({"error":"provide cols (>=2) and rows (>=1), or clear:true"})", false, false, 0, 0},
      {"rows 0", "/tabs/1/resize", R"({"cols":5,"rows":0})", 400,
       R"({"error":"provide cols (>=2) and rows (>=1), or clear:true"})", false, false, 0, 0},
      {"float", "/tabs/1/resize", R"({"cols":2.0,"rows":1})", 400,
       R"({"error":"provide cols (>=2) and rows (>=1), or clear:true"})", false, false, 0, 0},
      {"too wide", "/tabs/1/resize", R"({"cols":65536,"rows":1})", 400,
       R"({"error":"provide cols (>=2) and rows (>=1), or clear:true"})", false, false, 0, 0},
      {"negative", "/tabs/1/resize", R"({"cols":-3,"rows":1})", 400,
       R"({"error":"provide cols (>=2) and rows (>=1), or clear:true"})", false, false, 0, 0},
      {"clear false", "/tabs/1/resize", R"({"clear":false})", 400,
       R"({"error":"provide cols (>=2) and rows (>=1), or clear:true"})", false, false, 0, 0},
      {"not an object", "/tabs/1/resize", "[80,24]", 400,
       R"({"error":"provide cols (>=2) and rows (>=1), or clear:true"})", false, false, 0, 0},
      {"empty body", "/tabs/1/resize", "", 400, R"({"error":"invalid JSON body: *)", false, false, 0, 0},
      {"bad body before an unknown tab", "/tabs/9/resize", "{", 400, R"({"error":"invalid JSON body: *)", false, false, 0, 0},
      {"unknown id", "/tabs/by-id/nope/resize", R"({"clear":true})", 404, R"({"error":"tab not found"})", false, false, 0, 0},
      {"index out of range", "/tabs/2/resize", R"({"clear":true})", 404, R"({"error":"tab not found"})", false, false, 0, 0},
      {"no key", "/tabs/resize", R"({"clear":true})", 404, R"({"error":"missing tab id"})", false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daemon_state::SharedState state;
    // Publishing two tabs lets index 1, "+1" and "id-b" all resolve to the same tab, while index 2
    // and "9" resolve to none.
    publish(state, {snapshot("id-a", "a"), snapshot("id-b", "b")});
    api::ResponseWriter w;
    route_post_resize(w, state, c.path, c.body);
    const Response r = parse(w);
    EXPECT_EQ(r.status, c.status);
    if (c.answer.ends_with('*')) {
      // A trailing "*" marks a prefix case: the star is dropped and the rest must open the body.
      EXPECT_TRUE(r.body.starts_with(c.answer.substr(0, c.answer.size() - 1))) << r.body;
      // With a prefix of n-1 characters, this needs at least n+2. The closing quote and brace take
      // two of them, so at least one character of the reader's own text must sit between prefix
      // and close.
      EXPECT_GT(r.body.size(), c.answer.size() + 1);  // the reader's description follows
    } else {
      EXPECT_EQ(r.body, c.answer);
    }
    state.data().with([&](daemon_state::SharedStateData& d) {
      const auto& q = d.requests.resize_requests;
      // ASSERT stops the lambda before q[0] is read from an empty queue. Each case may leave at
      // most one request.
      ASSERT_EQ(q.size(), c.queued ? 1u : 0u);
      if (!c.queued) return;
      EXPECT_EQ(q[0].tab_id, "id-b");
      EXPECT_EQ(q[0].pin, c.pin);
      EXPECT_EQ(q[0].cols, c.cols);
      EXPECT_EQ(q[0].rows, c.rows);
    });
  }
}

}  // namespace
}  // namespace quorvane::api_routes
