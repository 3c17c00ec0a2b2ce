/*
 * Tests for the tab list and usage bodies and for the GET routes that serve them.
 * build_tab_list_body renders SharedStateData as two-space-indented JSON and works out each tab's
 * lock reason at the instant it is given. build_usage_body renders per-tab usage, and preview_line
 * picks a tab's preview line. route_get_tabs serves the list through a cache kept in the shared
 * data, tagged by the CRC-32 of the plain body, answering 304 to a matching tag and gzipping large
 * bodies under a "-gz" tag. route_get_usage rebuilds its body on every call.
 */
#include "api_routes/route_tabs.h"

#include <gtest/gtest.h>

#include <chrono>

#include "fixtures.h"
#include "lib/zlib_util.h"

namespace quorvane::api_routes {
namespace {

using namespace testing;
using std::chrono::sys_days;

// Sunday 2026-03-01 12:00 UTC: a weekday-only schedule is closed then.
const schedule::UtcInstant kSunday = schedule::UtcInstant(sys_days(std::chrono::year(2026) / 3 / 1)) +
                                     std::chrono::hours(12);
// At kSunday this schedule is closed; a day later, at noon, it is open.
const model::TabSchedule kWeekdays{"Mo-Fr 09:00-17:00", "UTC"};

// Fills every member the list can show, so one expected string pins each key, its order and its
// formatting.
daemon_state::TabSnapshot full_tab() {
  daemon_state::TabSnapshot s = snapshot("11111111-2222-4333-8444-555555555555", "Terminal \"1\"");
  s.cwd = text("/home/u/proj");
  s.locked = true;
  s.schedule = kWeekdays;
  // The colour codes, the CRLF and the trailing blank line show that the preview becomes "ok  ".
  // The last non-blank line is used with its escapes removed and its spaces kept.
  s.preview = text("$ make\n\x1b[32mok\x1b[0m  \r\n   \n");
  // preview_crc differs from screen_crc. Since output_crc comes out as 99 and output_len as 11,
  // the length of "screen text", a rendered screen supplies the output figures ahead of the
  // preview.
  s.preview_crc = 7;
  s.uptime_secs = 1.5;
  s.agent_status = daemon_state::AgentStatus{std::string("busy"), {}, 1};
  s.agent_kind = text("claude");
  s.led = daemon_state::kLedIdle;
  s.last_used_at = 1700000000000ull;
  s.agent_session_id = text("sess-1");
  s.context = text("fix the build");
  // Meta is given in b, a order and comes out as a, b: keys are written sorted.
  s.meta = {{"b", "2"}, {"a", "1"}};
  s.badge = text("AB");
  s.viewers = 2;
  s.net_disabled = true;
  s.connections = 3;
  s.egress_bytes = 4096;
  s.denied_bytes = 10;
  s.net_allow_presets = {model::NetPreset::kClaudeCode, model::NetPreset::kCloudflare};
  s.net_allow_domains = {"example.com"};
  s.net_allow_cidrs = {"10.0.0.0/8"};
  // A DNS entry with no addresses is written without an "ips" member.
  s.dns = {daemon_state::DnsLogView{"example.com", true, {"93.184.216.34"}},
           daemon_state::DnsLogView{"bad.test", false, {}}};
  s.resident_memory_bytes = 123456;
  s.screen = text("screen text");
  s.screen_crc = 99;
  return s;
}

// Tab 0 is locked by hand and also has a closed schedule at kSunday, yet reports "manual". The
// second tab shows the minimal entry: cwd null and only the counters that are always written. The
// only power reading gives both the host and tab 0 a watts figure of 2.5.
TEST(TabList, FullAndMinimalEntriesInOrderWithHostFigures) {
  daemon_state::SharedStateData d;
  d.snapshots.push_back(full_tab());
  d.snapshots.push_back(snapshot("id-2", "two"));
  d.active_index = 1;
  d.power_readings = {power::PowerReading{2.5}};
  d.battery = 80;
  const std::string expected = std::string(
      "{\n"
      "  \"app\": \"quorvane/0.5.0-dev (terminal; +https://quorvane.dev)\",\n"
      "  \"host\": {\n"
      "    \"battery_percent\": 80,\n"
      "    \"watts\": 2.5\n"
      "  },\n"
      "  \"tabs\": [\n"
      "    {\n"
      "      \"index\": 0,\n"
      "      \"id\": \"11111111-2222-4333-8444-555555555555\",\n"
      "      \"name\": \"Terminal \\\"1\\\"\",\n"
      "      \"cwd\": \"/home/u/proj\",\n"
      "      \"active\": false,\n"
      "      \"locked\": true,\n"
      "      \"lock_reason\": \"manual\",\n"
      "      \"schedule_rule\": \"Mo-Fr 09:00-17:00\",\n"
      "      \"schedule_tz\": \"UTC\",\n"
      "      \"preview\": \"ok  \",\n"
      "      \"uptime_secs\": 1.5,\n"
      "      \"cpu_percent\": 0.0,\n"
      "      \"watts\": 2.5,\n"
      "      \"agent_state\": \"waiting\",\n"
      "      \"agent_kind\": \"claude\",\n"
      "      \"led\": \"idle\",\n"
      "      \"last_used_at\": 1700000000000,\n"
      "      \"agent_session_id\": \"sess-1\",\n"
      "      \"context\": \"fix the build\",\n"
      "      \"meta\": {\n"
      "        \"a\": \"1\",\n"
      "        \"b\": \"2\"\n"
      "      },\n"
      "      \"badge\": \"AB\",\n"
      "      \"viewers\": 2,\n"
      "      \"net_disabled\": true,\n"
      "      \"connections\": 3,\n"
      "      \"tx_bytes\": 4096,\n"
      "      \"tx_denied_bytes\": 10,\n"
      "      \"net_allow_presets\": [\n"
      "        \"claude-code\",\n"
      "        \"cloudflare\"\n"
      "      ],\n"
      "      \"net_allow_domains\": [\n"
      "        \"example.com\"\n"
      "      ],\n"
      "      \"net_allow_cidrs\": [\n"
      "        \"10.0.0.0/8\"\n"
      "      ],\n"
      "      \"dns\": [\n"
      "        {\n"
      "          \"domain\": \"example.com\",\n"
      "          \"allowed\": true,\n"
      "          \"ips\": [\n"
      "            \"93.184.216.34\"\n"
      "          ]\n"
      "        },\n"
      "        {\n"
      "          \"domain\": \"bad.test\",\n"
      "          \"allowed\": false\n"
      "        }\n"
      "      ],\n"
      "      \"resident_memory_bytes\": 123456,\n"
      "      \"output_crc\": 99,\n"
      "      \"output_len\": 11\n"
      "    },\n"
      "    {\n"
      "      \"index\": 1,\n"
      "      \"id\": \"id-2\",\n"
      "      \"name\": \"two\",\n"
      "      \"cwd\": null,\n"
      "      \"active\": true,\n"
      "      \"uptime_secs\": 0.0,\n"
      "      \"cpu_percent\": 0.0,\n"
      "      \"output_crc\": 0,\n"
      "      \"output_len\": 0\n"
      "    }\n"
      "  ]\n"
      "}");
  EXPECT_EQ(build_tab_list_body(d, kSunday), expected);
}

// With no tabs and no power or battery figures, the host object is empty and both lists are empty.
TEST(TabList, NoTabsAndNoHostFigures) {
  daemon_state::SharedStateData d;
  EXPECT_EQ(build_tab_list_body(d, kSunday),
            "{\n  \"app\": \"quorvane/0.5.0-dev (terminal; +https://quorvane.dev)\",\n  \"host\": {},\n  \"tabs\": []\n}");
  EXPECT_EQ(build_usage_body(d), "[]");
}

TEST(TabList, LockReasonAndOutputFigures) {
  struct Case {
    bool manual;
    std::optional<model::TabSchedule> schedule;
    schedule::UtcInstant now;
    const char* reason;  // nullptr: unlocked
  };
  const schedule::UtcInstant monday_noon = kSunday + std::chrono::hours(24);
  // A manual lock wins over a schedule. A schedule locks only while closed at `now`. An unlocked
  // tab has no "locked" member at all.
  const Case cases[] = {
      {false, std::nullopt, kSunday, nullptr},
      {true, std::nullopt, kSunday, "manual"},
      {false, kWeekdays, kSunday, "schedule"},
      {false, kWeekdays, monday_noon, nullptr},
      {true, kWeekdays, kSunday, "manual"},
  };
  for (const Case& c : cases) {
    daemon_state::SharedStateData d;
    daemon_state::TabSnapshot s = snapshot("x", "x");
    s.locked = c.manual;
    s.schedule = c.schedule;
    s.preview = text("abc");
    // With no screen, output_crc is the preview's CRC and output_len its length: 3 for "abc".
    s.preview_crc = lib::crc32(std::string_view("abc"));
    d.snapshots.push_back(s);
    const std::string body = build_tab_list_body(d, c.now);
    if (c.reason) {
      EXPECT_NE(body.find(std::string("\"locked\": true,\n      \"lock_reason\": \"") + c.reason + "\""),
                std::string::npos)
          << body;
    } else {
      EXPECT_EQ(body.find("locked"), std::string::npos) << body;
    }
    // Without a rendered screen the exported text gives the figures.
    EXPECT_NE(body.find("\"output_crc\": " + std::to_string(lib::crc32(std::string_view("abc"))) +
                        ",\n      \"output_len\": 3\n"),
              std::string::npos);
  }
}

TEST(TabList, PreviewLine) {
  struct Case {
    const char* text;
    const char* preview;
  };
  // The chosen line is the last one with any non-white character before colour codes are removed.
  // That is why a line of colour codes alone is chosen and then renders empty. CRLF endings are
  // split off, while a lone CR at the end stays.
  const Case cases[] = {
      {"", ""},
      {"one\ntwo\n", "two"},
      {"one\ntwo", "two"},
      {"one\n\n  \n\t\n", "one"},
      {"a\r\nb\r\n", "b"},
      {"a\nb\r", "b\r"},                           // a lone CR at the end stays
      {"keep\n\x1b[31m\x1b[0m\n", ""},              // only colour codes: chosen, then empty
      {"x\n\x1b[1mbold\x1b[0m text \n", "bold text "},
      {"  padded  \n", "  padded  "},
      {"a\n\xc2\xa0\n", "a"},                       // NO-BREAK SPACE is white space
  };
  for (const Case& c : cases) EXPECT_EQ(preview_line(c.text), c.preview) << c.text;
}

TEST(TabList, PowerFiguresByPosition) {
  daemon_state::SharedStateData d;
  d.snapshots = {snapshot("a", "a"), snapshot("b", "b"), snapshot("c", "c")};
  // Reading i belongs to snapshot i. The first reading has no watts, so only tab b gets a tab
  // watts member, and the host shows 1.25.
  d.power_readings = {power::PowerReading{std::nullopt, 12.5}, power::PowerReading{1.25, 150.0}};
  const std::string body = build_tab_list_body(d, kSunday);
  // Finds the first cpu_percent after the tab's id and cuts it at the next comma or newline. This
  // relies on the member following "id" within the same entry.
  const auto cpu_of = [&](std::string_view id) {
    const std::size_t at = body.find("\"cpu_percent\": ", body.find("\"id\": \"" + std::string(id) + "\""));
    return body.substr(at, body.find_first_of(",\n", at) - at);
  };
  EXPECT_EQ(cpu_of("a"), "\"cpu_percent\": 12.5");
  EXPECT_EQ(cpu_of("b"), "\"cpu_percent\": 150.0");
  EXPECT_EQ(cpu_of("c"), "\"cpu_percent\": 0.0");  // beyond the readings
  EXPECT_NE(body.find("\"host\": {\n    \"watts\": 1.25\n  }"), std::string::npos) << body;
  // Only the second tab has a watts member.
  const std::size_t in_tabs = body.find("\"watts\"", body.find("\"tabs\""));
  EXPECT_GT(in_tabs, body.find("\"id\": \"b\""));
  EXPECT_LT(in_tabs, body.find("\"id\": \"c\""));
  EXPECT_EQ(body.find("\"watts\"", in_tabs + 1), std::string::npos);
}

// Tab b has no resident memory figure and gets no such member. cpu_percent, connections and
// tx_bytes are written even when zero.
TEST(Usage, MembersAndAlwaysPresentCounters) {
  daemon_state::SharedStateData d;
  daemon_state::TabSnapshot a = snapshot("a", "A");
  a.resident_memory_bytes = 2048;
  a.connections = 2;
  a.egress_bytes = 9;
  d.snapshots = {a, snapshot("b", "B")};
  d.power_readings = {power::PowerReading{std::nullopt, 37.5}};
  EXPECT_EQ(build_usage_body(d),
            "[\n"
            "  {\n"
            "    \"id\": \"a\",\n"
            "    \"name\": \"A\",\n"
            "    \"resident_memory_bytes\": 2048,\n"
            "    \"cpu_percent\": 37.5,\n"
            "    \"connections\": 2,\n"
            "    \"tx_bytes\": 9\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"b\",\n"
            "    \"name\": \"B\",\n"
            "    \"cpu_percent\": 0.0,\n"
            "    \"connections\": 0,\n"
            "    \"tx_bytes\": 0\n"
            "  }\n"
            "]");
}

// Pushing a snapshot straight into the data leaves the cached body in place, so the next GET
// returns the same bytes. The stored ETag is the quoted CRC-32 hex of the body, and the unquoted
// hex passed as the client's tag matches it, giving 304 with an empty body. Only after
// cached_tabs_body is reset is the list rebuilt. The old tag then no longer matches, so the answer
// is 200.
TEST(TabListRoute, CachedUntilDroppedWithCrcTagAnd304) {
  daemon_state::SharedState state;
  publish(state, {snapshot("a", "first")});
  api::ResponseWriter w1;
  route_get_tabs(w1, state, false, std::nullopt);
  const Response r1 = parse(w1);
  ASSERT_EQ(r1.status, 200);
  EXPECT_EQ(r1.header("Content-Type"), "application/json");
  EXPECT_EQ(r1.header("ETag"), "\"" + lib::crc32_hex(lib::crc32(r1.body)) + "\"");
  EXPECT_EQ(r1.body.back(), '}');

  // A new list without a drop of the cache: the same bytes.
  state.data().with([](daemon_state::SharedStateData& d) { d.snapshots.push_back(snapshot("b", "second")); });
  api::ResponseWriter w2;
  route_get_tabs(w2, state, false, std::nullopt);
  EXPECT_EQ(parse(w2).body, r1.body);

  const std::string tag = lib::crc32_hex(lib::crc32(r1.body));
  api::ResponseWriter w3;
  route_get_tabs(w3, state, false, tag);
  const Response r3 = parse(w3);
  EXPECT_EQ(r3.status, 304);
  EXPECT_TRUE(r3.body.empty());

  state.data().with([](daemon_state::SharedStateData& d) { d.cached_tabs_body.reset(); });
  api::ResponseWriter w4;
  route_get_tabs(w4, state, false, tag);
  const Response r4 = parse(w4);
  EXPECT_EQ(r4.status, 200);
  EXPECT_NE(r4.body.find("second"), std::string::npos);
}

// A body left behind a newer list is served the drop interval at most,
// whether or not a refresh comes to drop it: an idle daemon may publish its
// last list and then none for a long time.
TEST(TabListRoute, ABodyBehindANewerListIsRebuiltOnceTheIntervalHasPassed) {
  using namespace std::chrono_literals;
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    const char* what;
    bool behind;
    std::chrono::seconds dropped_ago;
    bool rebuilt;
  } const cases[] = {
      {"behind, the interval passed", true, 3s, true},
      {"behind, within the interval", true, 0s, false},
      {"not behind", false, 3s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daemon_state::SharedState state;
    publish(state, {snapshot("a", "newest")});
    state.data().with([&](daemon_state::SharedStateData& d) {
      // Installs a stale body as the cache, so a rebuild shows up as "newest" appearing.
      d.cached_tabs_body = std::make_shared<const std::string>("an older body");
      d.cached_body_behind = c.behind;
      d.cached_body_dropped_at = now - c.dropped_ago;
    });
    const std::string body = *tab_list_body(state);
    EXPECT_EQ(body.find("newest") != std::string::npos, c.rebuilt) << body;
    // A second call must return the same bytes, whether or not the first call rebuilt the body.
    EXPECT_EQ(*tab_list_body(state), body) << "then cached";
  }
}

TEST(TabListRoute, LargeBodyGzippedWithSuffixedTag) {
  daemon_state::SharedState state;
  std::vector<daemon_state::TabSnapshot> list;
  // Forty minimal tabs make the plain list at least 4096 bytes, a size at which gzip is applied.
  for (int i = 0; i < 40; ++i) list.push_back(snapshot("id-" + std::to_string(i), "tab " + std::to_string(i)));
  publish(state, std::move(list));
  api::ResponseWriter plain;
  route_get_tabs(plain, state, false, std::nullopt);
  const Response p = parse(plain);
  ASSERT_GE(p.body.size(), 4096u);
  api::ResponseWriter gz;
  route_get_tabs(gz, state, true, std::nullopt);
  const Response g = parse(gz);
  EXPECT_EQ(g.header("Content-Encoding"), "gzip");
  // The gzipped answer is tagged with the CRC of the plain body plus "-gz", so the plain tag never
  // matches a gzipped answer.
  EXPECT_EQ(g.header("ETag"), "\"" + lib::crc32_hex(lib::crc32(p.body)) + "-gz\"");
  // The plain tag does not match the gzipped answer.
  api::ResponseWriter again;
  route_get_tabs(again, state, true, lib::crc32_hex(lib::crc32(p.body)));
  EXPECT_EQ(parse(again).status, 200);
}

TEST(UsageRoute, BuiltEveryTime) {
  daemon_state::SharedState state;
  publish(state, {snapshot("a", "A")});
  api::ResponseWriter w1;
  route_get_usage(w1, state, false, std::nullopt);
  // The second snapshot goes straight into the data without a publish, yet appears in the next
  // usage answer, since usage is never cached.
  state.data().with([](daemon_state::SharedStateData& d) { d.snapshots.push_back(snapshot("b", "B")); });
  api::ResponseWriter w2;
  route_get_usage(w2, state, false, std::nullopt);
  EXPECT_EQ(parse(w1).body.find("\"B\""), std::string::npos);
  EXPECT_NE(parse(w2).body.find("\"B\""), std::string::npos);
}

}  // namespace
}  // namespace quorvane::api_routes
