// `stats`: argument parsing, the block, and the value formats.
#include "cli/cmd_stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "capture.h"
#include "fake_daemon.h"
#include "model/json_record.h"

namespace quorvane::cli {
namespace {

using testing::ApiEnv;
using testing::capture;
using testing::FakeDaemon;
using testing::FakeReply;
using testing::FakeRequest;
using Words = std::vector<std::string>;

// Below a minute only seconds are shown, below an hour minutes and seconds, and from an hour on
// hours and minutes with the seconds dropped. For example, 4000 is 3600 plus 400 seconds, which is
// 6 minutes 40 seconds, so it prints "1h 6m". Hours are never folded into days: 360000 prints
// "100h 0m".
TEST(FormatUptime, Table) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0s"},      {59, "59s"},     {60, "1m 0s"},     {3599, "59m 59s"},
      {3600, "1h 0m"}, {3661, "1h 1m"}, {4000, "1h 6m"}, {360000, "100h 0m"},
  };
  // Streaming the seconds into the assertion names the failing row when one of the table's cases
  // goes wrong.
  for (const auto& [secs, text] : cases) EXPECT_EQ(format_uptime(secs), text) << secs;
}

// Below 1024 bytes the count prints as a whole number with "B". Above that the value gets one
// decimal in a binary unit. 1048575 stays in KB as "1024.0 KB" because 1048575 / 1024 is 1023.999,
// which rounds up to 1024.0 at one decimal. TB is the largest unit, so 2^50 bytes prints as
// "1024.0 TB" rather than moving to a bigger unit.
TEST(FormatSize, Table) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741824ull, "1.0 GB"},
      {1099511627776ull, "1.0 TB"},
      {1125899906842624ull, "1024.0 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

// Parses the JSON text, marks the test failed if parsing does not succeed, and renders the block.
// The heading uses the `index` argument, which defaults to 2, and not any index inside the record.
std::string block_of(const std::string& record, std::uint64_t index = 2) {
  auto v = model::parse_json_value(record);
  EXPECT_TRUE(v.ok());
  return format_stats_block(index, *v);
}

// A record with a name and `active` true puts both on the heading line. Fields that are absent
// drop their lines, except Connections, which shows 0, and Net, which shows "on".
TEST(StatsBlock, MinimalRecord) {
  EXPECT_EQ(block_of(R"({"index":2,"name":"build","active":true,"uptime_secs":4000})"),
            "Tab 2  build  (active)\n"
            "  Active time  1h 6m\n"
            "  Connections  0\n"
            "  Net          on\n");
}

// With no name the heading shows "?". An uptime of 59.9 is cut to 59s, watts get one decimal
// (12.345 gives 12.3), and a tx_bytes of 1536 is 1.5 KB. `net_disabled` true shows "off", and
// `locked` without a `lock_reason` shows "yes". Lines come out in a fixed order, whatever the key
// order in the JSON.
TEST(StatsBlock, EveryLine) {
  EXPECT_EQ(block_of(R"({"index":2,"cwd":"/srv/app","uptime_secs":59.9,"cpu_percent":0,"watts":12.345,
                         "resident_memory_bytes":0,"tokens":{},"connections":4,"tx_bytes":1536,"viewers":2,
                         "agent_kind":"claude","agent_state":"thinking","net_disabled":true,"locked":true})"),
            "Tab 2  ?\n"
            "  cwd          /srv/app\n"
            "  Active time  59s\n"
            "  CPU          0.0 %\n"
            "  Power        12.3 W\n"
            "  Memory       0 B\n"
            "  Tokens       0 in / 0 out\n"
            "  Connections  4\n"
            "  Egress       1.5 KB\n"
            "  Viewers      2\n"
            "  Agent        claude (thinking)\n"
            "  Net          off\n"
            "  Locked       yes\n");
}

// A string `active` loses the "(active)" marker, and a numeric `cwd` or a negative memory drops
// its line. A negative uptime shows 0s, and a fractional connection count shows 0. Zero tx_bytes
// and zero viewers drop their lines, and a `lock_reason` replaces "yes". The index 7 passed in
// drives the heading even though the record has no index.
TEST(StatsBlock, MistypedFieldsDropTheirLines) {
  EXPECT_EQ(block_of(R"({"name":"x","active":"yes","cwd":5,"uptime_secs":-3,"resident_memory_bytes":-1,
                         "tokens":"many","connections":1.5,"tx_bytes":0,"viewers":0,"agent_state":"idle",
                         "agent_kind":"codex","locked":true,"lock_reason":"schedule"})",
                     7),
            "Tab 7  x\n"
            "  Active time  0s\n"
            "  Tokens       0 in / 0 out\n"
            "  Connections  0\n"
            "  Agent        codex (idle)\n"
            "  Net          on\n"
            "  Locked       schedule\n");
}

// Every row fails with exit code 2 and nothing on stdout. A missing tab word gives the usage line.
// A second positional word, or any flag other than an exact "--json", is named in the error, so
// flags are case-sensitive.
TEST(ParseStatsArgs, UsageAndUnexpectedWords) {
  struct Case {
    Words words;
    std::string err;
  };
  const std::string usage = "usage: quorvane stats <tab> [--json]\n";
  const std::vector<Case> cases = {
      {{}, usage},
      {{"--json"}, usage},
      {{"--json", "--json"}, usage},
      {{"0", "1"}, "stats: unexpected argument '1'\n"},
      {{"-v", "0"}, "stats: unexpected argument '-v'\n"},
      {{"0", "--JSON"}, "stats: unexpected argument '--JSON'\n"},
  };
  for (const auto& k : cases) {
    auto c = capture([&] { return parse_stats_args(k.words); });
    EXPECT_EQ(c.code, 2);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, k.err);
  }
}

// A one-tab list, index 0 with id "a" and name "zero", wrapped by `tabs_body` as the daemon's list
// reply.
const std::string kList = testing::tabs_body(R"([{"index":0,"id":"a","name":"zero","connections":1}])");

// "--json" may come before or after the tab word, and the tab resolves by index or by name. The
// JSON output has sorted keys, two-space indentation and a final newline.
TEST(CmdStats, JsonInEitherOrder) {
  FakeDaemon d([](const FakeRequest&) { return FakeReply{200, kList}; });
  ApiEnv env(d.url(), "tok");
  for (const Words& w : {Words{"0", "--json"}, Words{"--json", "zero"}}) {
    auto c = capture([&] { return parse_stats_args(w); });
    EXPECT_EQ(c.code, 0) << c.err;
    EXPECT_EQ(c.out, "{\n  \"connections\": 1,\n  \"id\": \"a\",\n  \"index\": 0,\n  \"name\": \"zero\"\n}\n");
  }
  EXPECT_EQ(d.requests().size(), 4u);  // resolution and the record read, each time
  // Resolving by the id "a" gives the plain block. Fields the record lacks drop their lines,
  // except Connections and Net.
  auto c = capture([&] { return parse_stats_args(Words{"a"}); });
  EXPECT_EQ(c.out, "Tab 0  zero\n  Connections  1\n  Net          on\n");
}

// The first request answers the one-tab list and every later request an empty list, so tab 0
// resolves and then vanishes before the record read. The counter is held in a shared_ptr so every
// copy of the handler shares one count.
TEST(CmdStats, TabGoneBetweenTheTwoReads) {
  auto reads = std::make_shared<std::atomic<int>>(0);
  FakeDaemon d([reads](const FakeRequest&) {
    return FakeReply{200, (*reads)++ == 0 ? kList : testing::tabs_body("[]")};
  });
  ApiEnv env(d.url(), "tok");
  auto c = capture([&] { return cmd_stats("0", false); });
  EXPECT_EQ(c.code, 1);
  EXPECT_EQ(c.err, "stats: tab 0 not found\n");
}

// "5" matches no index, name or id in the list, so the command fails with exit code 1 on
// resolution. The JSON flag changes nothing here.
TEST(CmdStats, ResolutionFailure) {
  FakeDaemon d([](const FakeRequest&) { return FakeReply{200, kList}; });
  ApiEnv env(d.url(), "tok");
  auto c = capture([&] { return cmd_stats("5", true); });
  EXPECT_EQ(c.code, 1);
  EXPECT_EQ(c.err, "stats: no tab matches 5\n");
}

}  // namespace
}  // namespace quorvane::cli
