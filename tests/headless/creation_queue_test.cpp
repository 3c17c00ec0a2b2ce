// The order in which queued creations are made: the order asked, a creation
// whose look settled waiting behind earlier ones only while their first
// looks are within their bound.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "headless/creation_queue.h"

namespace qh = quorvane::headless;
using std::chrono::milliseconds;

namespace {

struct Creation {
  bool ready = false;
  // The deadlines of the looks started into its folder, in milliseconds
  // after the start (a second one: the inherited folder's); -1: one whose
  // process waits to be started.
  std::vector<int> looks;
  // Its look has ended when the queue comes to judge it.
  bool ends_when_judged = false;
};

struct Case {
  std::string name;
  std::vector<Creation> creations;
  int now;  // milliseconds after the start
  std::vector<std::uint64_t> made;
};

}  // namespace

TEST(CreationQueue, CreationsAreMadeInTheOrderAskedAndWaitForEarlierOnesWithinTheirBoundOnly) {
  const std::vector<Case> cases = {
      {"a later look that finished first waits for an earlier one within its bound",
       {{false, {2000}}, {true, {2000}}}, 1000, {}},
      {"an earlier look that ends when judged keeps its place", {{false, {2000}, true}, {true, {2000}}}, 1000, {0, 1}},
      {"earlier looks hung to their bound settle at it and keep their places",
       {{false, {2000}, true}, {false, {2000}, true}, {true, {2000}}}, 2000, {0, 1, 2}},
      {"one still looking past its first look's bound is passed over", {{false, {2000}}, {true, {2000}}}, 2000, {1}},
      {"one whose look waits to be started holds those after it", {{false, {-1}}, {true, {2000}}}, 5000, {}},
      {"a second look (the inherited folder's) never makes later ones wait longer",
       {{false, {2000, 3900}}, {true, {2000}}}, 2000, {1}},
      {"behind any number still looking, one bound at most",
       {{false, {2000}}, {false, {2050}}, {false, {2100}}, {false, {2150}}, {true, {2200}}}, 2150, {4}},
      {"one not looked into yet holds those after it", {{false, {}}, {true, {2000}}}, 5000, {}},
      {"one needing no look is made at once", {{true, {}}, {false, {2000}}}, 0, {0}},
  };
  const auto start = std::chrono::steady_clock::now();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    qh::CreationQueue q;
    std::set<std::uint64_t> ending;
    for (const Creation& c : k.creations) {
      const std::uint64_t order = q.push(qh::QueuedCreation{});
      if (c.ready || !c.looks.empty()) q.unlooked.pop_back();
      for (const int deadline : c.looks) {
        // -1: its process waits to be started, and its bound does not run.
        q.look_started(order, [deadline, at = start + milliseconds(deadline)]() {
          return deadline < 0 ? std::nullopt : std::optional(at);
        });
      }
      if (c.ready) q.ready.insert(order);
      if (c.ends_when_judged) ending.insert(order);
    }
    const auto settle = [&](std::uint64_t order) {
      if (ending.erase(order)) q.ready.insert(order);
    };
    std::vector<std::uint64_t> made;
    while (const std::optional<std::uint64_t> next = q.next_to_make(start + milliseconds(k.now), settle)) {
      ASSERT_TRUE(q.take(*next));
      made.push_back(*next);
    }
    EXPECT_EQ(made, k.made);
    // Nothing more to do now but looks to start: the loop is not woken for
    // creations waiting their turn.
    EXPECT_EQ(q.has_work(start + milliseconds(k.now)), !q.unlooked.empty());
  }
}
