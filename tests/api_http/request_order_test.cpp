// The order in which one connection's changes reach the handler.
#include "api_http/request_order.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quorvane::api_http {
namespace {

TEST(RequestOrder, EachTurnComesOnceEveryEarlierOneHasLeft) {
  RequestOrder order;
  RequestOrder::Turn a = order.enter();
  RequestOrder::Turn b = order.enter();
  RequestOrder::Turn c = order.enter();
  EXPECT_TRUE(a.first());
  EXPECT_FALSE(b.first());
  EXPECT_FALSE(c.first());
  std::vector<char> woken;
  order.when_first(b, [&] { woken.push_back('b'); });
  order.when_first(c, [&] { woken.push_back('c'); });

  // A later one that leaves first (its client left, it needed no turn)
  // holds nobody up and wakes nobody.
  c.release();
  EXPECT_TRUE(woken.empty());
  EXPECT_EQ(order.waiting(), 2u);
  a.release();
  a.release();  // once only
  EXPECT_EQ(woken, std::vector<char>{'b'});
  EXPECT_TRUE(b.first());
  EXPECT_EQ(order.waiting(), 1u);

  // A turn moved on keeps its place; one taken now waits behind it.
  RequestOrder::Turn moved = std::move(b);
  EXPECT_FALSE(b.held());
  RequestOrder::Turn d = order.enter();
  EXPECT_FALSE(d.first());
  order.when_first(d, [&] { woken.push_back('d'); });
  { RequestOrder::Turn gone = std::move(moved); }
  EXPECT_EQ(woken, (std::vector<char>{'b', 'd'}));
  EXPECT_TRUE(d.first());
  d.release();
  EXPECT_EQ(order.waiting(), 0u);
  EXPECT_TRUE(order.enter().first());
}

TEST(RequestOrder, TurnsMayOutliveTheirOrder) {
  // A connection torn down with its streams' tasks still pending may go
  // first: what its turns do afterwards touches nothing of it.
  auto order = std::make_unique<RequestOrder>();
  RequestOrder::Turn a = order->enter();
  RequestOrder::Turn b = order->enter();
  RequestOrder::Turn c = order->enter();
  bool woken = false;
  order->when_first(b, [&] { woken = true; });
  order.reset();
  EXPECT_FALSE(b.held());
  EXPECT_TRUE(b.first());
  a.release();
  { RequestOrder::Turn moved = std::move(c); }
  EXPECT_FALSE(woken);
}

TEST(RequestOrder, AnEmptyTurnWaitsForNothing) {
  RequestOrder::Turn none;
  EXPECT_TRUE(none.first());
  EXPECT_FALSE(none.held());
}

}  // namespace
}  // namespace quorvane::api_http
