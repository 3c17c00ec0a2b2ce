#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "net_resolver/nameservers.h"

namespace nr = quorvane::net_resolver;
using List = std::vector<std::string>;

TEST(HostNameservers, LineRules) {
  const struct {
    const char* text;
    List want;
  } cases[] = {
      {"nameserver 127.0.0.53\nnameserver fe80::1%eth0\n", {"127.0.0.53", "fe80::1"}},
      {"# only comments\n; and more\n", {"1.1.1.1"}},
      {"", {"1.1.1.1"}},
      {"search lan\r\nnameserver 10.0.0.1\r\n", {"10.0.0.1"}},
      {" nameserver 10.0.0.1\nnameserver 10.0.0.2 # comment\nnameserver\nnameserver   \n", {"1.1.1.1"}},
      {"nameserver\t2001:DB8::0:1 \nnameserver 10.0.0.0/8\nNAMESERVER 10.0.0.3\nnameserver 10.0.0.4", {"2001:db8::1", "10.0.0.4"}},
      {"nameserver1.2.3.4\n", {"1.2.3.4"}},
  };
  // The rows show that only lowercase "nameserver" at the start of a line counts, and no blank is
  // needed before the address. A trailing comment, a CIDR or an empty value drops the line. CRLF
  // endings are accepted, a zone suffix is stripped, and IPv6 comes back in lowercase shortest
  // form.
  for (const auto& c : cases) EXPECT_EQ(nr::nameservers_from_text(c.text), c.want) << c.text;
  // A line holding the byte 0xff throws away the whole result, including the valid line before it,
  // and gives the fallback.
  EXPECT_EQ(nr::nameservers_from_text("nameserver 10.0.0.1\n\xff\n"), List{"1.1.1.1"});
  // A missing file gives the same fallback as text with no nameservers.
  EXPECT_EQ(nr::host_nameservers("/nonexistent/resolv.conf"), List{"1.1.1.1"});
}

TEST(HostNameservers, ReadsTheFile) {
  // The file goes under the test temp directory and is removed at the end.
  const std::string path = ::testing::TempDir() + "qv-resolv.conf";
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("# written by the test\nsearch lan\nnameserver 127.0.0.1\nnameserver ::1\n", f);
    std::fclose(f);
  }
  EXPECT_EQ(nr::host_nameservers(path), (List{"127.0.0.1", "::1"}));
  std::remove(path.c_str());
}
