#include "api_http/descriptor_shares.h"

#include <gtest/gtest.h>

#include "api_http/listener.h"

namespace qh = quorvane::api_http;

namespace {

TEST(DescriptorShares, ReserveAlwaysRemainsAndCapsHold) {
  struct Case {
    std::uint64_t limit;
    std::uint64_t reserve;
    std::size_t connections;
    std::size_t forwarders;
  } cases[] = {
      {256, 128, 32, 6},           // a low hard limit: half stays for tabs
      {1024, 256, 192, 38},        // the common soft limit, hard as low
      {20000, 5000, 3750, 750},
      {1048576, 262144, qh::kMaxOpenConnections, qh::kMaxRelayForwarders},
      {64, 32, 8, 1},              // tiny: still one of each
      {8, 4, 1, 1},
  };
  for (const auto& c : cases) {
    const auto s = qh::listener_shares(c.limit);
    EXPECT_EQ(s.reserve, c.reserve) << c.limit;
    EXPECT_EQ(s.max_connections, c.connections) << c.limit;
    EXPECT_EQ(s.max_relay_forwarders, c.forwarders) << c.limit;
    // Both listeners full, every forwarder busy: the reserve is still there.
    if (c.limit >= 64) {
      EXPECT_LE(s.reserve + 2 * (s.max_connections + s.max_relay_forwarders * qh::kDescriptorsPerRelayForward),
                c.limit)
          << c.limit;
    }
  }
}

}  // namespace
