/*
 * Checks that outbound_ip returns text that inet_pton accepts as a dotted IPv4 address.
 */
#include "lib/outbound_ip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace quorvane::lib {
namespace {

TEST(OutboundIp, GivesADottedIpv4Address) {
  const std::string ip = outbound_ip();
  in_addr a{};
  EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
}

}  // namespace
}  // namespace quorvane::lib
