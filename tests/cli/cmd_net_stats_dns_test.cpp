// `net-stats` and `net-dns`: the table, the DNS log lines, and the command
// bodies against a fake daemon.
#include "cli/cmd_net_stats_dns.h"

#include <gtest/gtest.h>

#include "capture.h"
#include "cli/client_handlers.h"
#include "fake_daemon.h"
#include "model/json_record.h"

namespace quorvane::cli {
namespace {

using testing::ApiEnv;
using testing::capture;
using testing::FakeDaemon;
using testing::FakeReply;
using testing::FakeRequest;

// The column layout every table starts with. Each row, like the header, ends in a space after the
// NET column.
constexpr std::string_view kHeader = "IDX  NAME                    CONNS          TX      DENIED  NET \n";

// A failed parse is recorded as a test failure, and an empty list is returned so later
// expectations fail instead of dereferencing an error.
TabList list_of(const std::string& json) {
  auto body = tab_list_from_body(testing::tabs_body(json));
  EXPECT_TRUE(body.ok());
  return body.ok() ? *body : TabList{};
}

// Names wider than 22 columns are cut to 21 plus "…", and a name of exactly 22 fits unchanged.
// Counts that are negative or not whole numbers show as 0. A non-boolean net_disabled shows "on".
// 1536 denied bytes show as 1.5 KB, 1536/1024, while 1023 stays in bytes. The non-object element 7
// still becomes a row with index 0 and a blank name.
TEST(NetStatsTable, RowsAndDefaults) {
  const TabList tabs = list_of(R"([
    {"index":0,"name":"build","connections":3,"tx_bytes":1023,"tx_denied_bytes":1536,"net_disabled":true},
    {"index":1,"name":"ééééééééééééééééééééééé"},
    {"index":12,"name":"exactly-twenty-two-ch.","connections":-1,"tx_bytes":1.5,"net_disabled":"yes"},
    7,
    {"index":3,"name":"three"}])");
  EXPECT_EQ(format_net_stats(tabs, std::nullopt),
            std::string(kHeader) +
                "  0  build                       3      1023 B      1.5 KB  off \n"
                "  1  ééééééééééééééééééééé…      0         0 B         0 B  on  \n"
                " 12  exactly-twenty-two-ch.      0         0 B         0 B  on  \n"
                "  0                              0         0 B         0 B  on  \n"
                "  3  three                       0         0 B         0 B  on  \n");
  // The filter 3 keeps only the row whose index is 3.
  EXPECT_EQ(format_net_stats(tabs, 3), std::string(kHeader) + "  3  three                       0         0 B         0 B  on  \n");
  EXPECT_EQ(format_net_stats({}, std::nullopt), kHeader);
}

// Tabs whose dns is missing, empty or not an array are skipped. An entry without allowed:true
// counts as DENIED, non-string ips are dropped and the rest joined with ", ". The non-object entry
// 5 prints as a denied line with a blank domain.
TEST(NetDnsLines, EntriesMarksAndTheEmptyLines) {
  const TabList tabs = list_of(R"([
    {"index":0,"name":"Terminal","dns":[{"domain":"example.com","allowed":true,"ips":["10.99.0.2","2001:db8::2"]},
                                        {"domain":"blocked.example","ips":[1,"10.0.0.1"]}, 5]},
    {"index":1,"name":"plain"},
    {"index":2,"name":"empty","dns":[]},
    {"index":3,"name":"odd","dns":{"domain":"x"}},
    {"index":4,"name":"fine","dns":[{"domain":"ok.example","allowed":true,"ips":[]}]}])");
  EXPECT_EQ(format_net_dns(tabs, std::nullopt, false),
            "[0] Terminal\n"
            "   ✓         example.com                      10.99.0.2, 2001:db8::2\n"
            "   ✗ DENIED  blocked.example                  10.0.0.1\n"
            "   ✗ DENIED                                   \n"
            "[4] fine\n"
            "   ✓         ok.example                       \n");
  // With denied-only set, allowed entries are dropped and tab 4, left with none, disappears.
  EXPECT_EQ(format_net_dns(tabs, std::nullopt, true),
            "[0] Terminal\n"
            "   ✗ DENIED  blocked.example                  10.0.0.1\n"
            "   ✗ DENIED                                   \n");
  // A selected tab with nothing to show yields the fixed empty-result text rather than an empty
  // string.
  EXPECT_EQ(format_net_dns(tabs, 4, true), kNoDeniedDnsEntries);
  EXPECT_EQ(format_net_dns(tabs, 2, false), kNoDnsEntries);
}

// Both commands read only GET /tabs. net-stats accepts a tab name, here "other". An unmatched tab
// gives exit 1 with nothing on stdout. set_handler swaps the reply on the running daemon, and a
// 500 then gives exit 1.
TEST(NetReportCommands, AgainstTheDaemon) {
  const std::string list = testing::tabs_body(
      R"([{"index":0,"id":"a","name":"Terminal","dns":[{"domain":"example.com","allowed":true,"ips":["10.99.0.2"]}]},
          {"index":1,"id":"b","name":"other","connections":1}])");
  FakeDaemon d([&](const FakeRequest&) { return FakeReply{200, list}; });
  ApiEnv env(d.url(), "tok");
  auto c = capture([] { return cmd_net_dns(std::nullopt, false); });
  EXPECT_EQ(c.code, 0);
  EXPECT_EQ(c.out, "[0] Terminal\n   ✓         example.com                      10.99.0.2\n");
  c = capture([] { return cmd_net_stats(std::string("other")); });
  EXPECT_EQ(c.code, 0);
  EXPECT_EQ(c.out, std::string(kHeader) + "  1  other                       1         0 B         0 B  on  \n");
  for (const auto& r : d.requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/tabs");
  }
  c = capture([] { return cmd_net_dns(std::string("nosuch"), true); });
  EXPECT_EQ(c.code, 1);
  EXPECT_EQ(c.out, "");
  EXPECT_TRUE(c.err.starts_with("net-dns: ")) << c.err;

  d.set_handler([](const FakeRequest&) { return FakeReply{500, "{}"}; });
  c = capture([] { return cmd_net_stats(std::nullopt); });
  EXPECT_EQ(c.code, 1);
  EXPECT_TRUE(c.err.starts_with("net-stats: ")) << c.err;
}

}  // namespace
}  // namespace quorvane::cli
