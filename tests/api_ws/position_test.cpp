// Where a session's output starts and what the client is told first, for
// each kind of count a client brings back.
#include <gtest/gtest.h>

#include "api_ws/position.h"

namespace quorvane::api_ws {
namespace {

constexpr std::string_view kStore = "00112233445566ff";

TEST(StartPosition, Cases) {
  // The store holds [1000, 5000).
  constexpr std::uint64_t kStart = 1000, kEnd = 5000;
  struct Case {
    const char* name;
    std::uint64_t since;
    std::optional<std::string> store;
    StartPosition want;  // from, tell, reset, replay
  } cases[] = {
      // A client that names no store: the stream as it always was where its
      // count is held; told where its bytes start where not.
      {"plain within", 3000, std::nullopt, {3000, false, false, false}},
      {"plain at the end", kEnd, std::nullopt, {kEnd, false, false, false}},
      {"plain at the start", kStart, std::nullopt, {kStart, false, false, false}},
      {"plain before the start", 10, std::nullopt, {kStart, true, false, false}},
      {"plain from 0 of a trimmed store", 0, std::nullopt, {kStart, true, false, true}},
      {"plain beyond the end", 9000, std::nullopt, {kEnd, true, false, false}},
      // A client that names a store: always told; a count of this store
      // that it holds goes on, anything else starts afresh.
      {"first connect", 0, std::string(), {kStart, true, false, true}},
      {"first connect naming this store", 0, std::string(kStore), {kStart, true, false, true}},
      {"same store within", 3000, std::string(kStore), {3000, true, false, false}},
      {"same store at the end", kEnd, std::string(kStore), {kEnd, true, false, false}},
      {"same store at the start", kStart, std::string(kStore), {kStart, true, false, false}},
      {"same store, dropped", 10, std::string(kStore), {kStart, true, true, true}},
      {"same store, beyond the end", 9000, std::string(kStore), {kStart, true, true, true}},
      {"another store", 3000, std::string("ffeeddccbbaa9988"), {kStart, true, true, true}},
      {"empty store with a count", 3000, std::string(), {kStart, true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StartPosition got = start_position(c.since, c.store, kStore, kStart, kEnd);
    EXPECT_EQ(got.from, c.want.from);
    EXPECT_EQ(got.tell, c.want.tell);
    EXPECT_EQ(got.reset, c.want.reset);
    EXPECT_EQ(got.replay, c.want.replay);
  }
}

}  // namespace
}  // namespace quorvane::api_ws
