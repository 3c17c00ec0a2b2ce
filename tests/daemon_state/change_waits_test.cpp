// The bounds on routes waiting for a change: daemon-wide and per connection,
// a seat given back when its route is done.
#include "daemon_state/change_waits.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using quorvane::daemon_state::ChangeWaits;

TEST(ChangeWaits, BoundedDaemonWideAndPerConnectionUntilSeatsAreGivenBack) {
  auto waits = std::make_shared<ChangeWaits>(4, 2);
  std::vector<ChangeWaits::Seat> held;
  struct Step {
    std::uint64_t connection;
    bool seated;
  };
  const Step steps[] = {
      {1, true}, {1, true}, {1, false},  // the connection's share
      {2, true}, {0, true},              // another connection; one not known
      {3, false},                        // the daemon-wide bound
  };
  for (const Step& s : steps) {
    std::optional<ChangeWaits::Seat> seat = waits->take(s.connection);
    EXPECT_EQ(seat.has_value(), s.seated) << s.connection;
    if (seat) held.push_back(std::move(*seat));
  }
  EXPECT_EQ(waits->waiting(), 4u);
  held.erase(held.begin());  // one of connection 1's routes is done
  EXPECT_EQ(waits->waiting(), 3u);
  EXPECT_TRUE(waits->take(1).has_value());  // given back again at once
  held.clear();
  EXPECT_EQ(waits->waiting(), 0u);
}

}  // namespace
