// What a listener's graceful stop reaches at once.
#include "api_http/stop_calls.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::api_http {
namespace {

TEST(StopCalls, EachCallStillRegisteredRunsOnceAtTheStop) {
  StopCalls stops;
  std::string heard;
  StopCalls::Entry a = stops.add([&] { heard += 'a'; });
  StopCalls::Entry b = stops.add([&] { heard += 'b'; });
  StopCalls::Entry c = stops.add([&] { heard += 'c'; });
  b.reset();  // its wait ended before the stop
  // A call may take back entries, its own and later ones.
  StopCalls::Entry moved = std::move(c);
  StopCalls::Entry first = stops.add([&] {
    heard += 'f';
    moved.reset();
  });
  EXPECT_FALSE(stops.stopped());
  stops.stop();
  EXPECT_TRUE(stops.stopped());
  EXPECT_EQ(heard, "acf");
  stops.stop();
  EXPECT_EQ(heard, "acf");

  // Once stopped, a call runs at once and nothing stays registered.
  StopCalls::Entry late = stops.add([&] { heard += 'l'; });
  EXPECT_EQ(heard, "acfl");
}

}  // namespace
}  // namespace quorvane::api_http
