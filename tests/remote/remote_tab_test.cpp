/*
 * Table-driven tests for the remote helpers that need no network: URL parsing for the certificate
 * probe, tab selection by index, name or id, tab-list JSON reading, output header parsing,
 * query-value percent-encoding, request headers, pin comparison, base-URL trimming and the
 * changed-pin warning. Each case pairs an input with either the expected value or the exact error
 * text. The warning test passes a probe function in place of the live certificate capture and
 * counts how often it is called.
 */
#include "remote/remote_tab.h"

#include <gtest/gtest.h>

#include "remote/cert_fingerprint.h"
#include "remote/remote_request.h"

namespace quorvane::remote {
namespace {

// One URL and either the expected host and port or, when host is empty, the exact error; port is
// not checked for error cases.
struct ProbeCase {
  std::string url;
  std::string host;  // empty: an error is expected
  std::uint16_t port;
  std::string error;
};

TEST(ProbeUrl, AuthorityAndPortRules) {
  const std::vector<ProbeCase> cases = {
      {"https://example.org", "example.org", 443, ""},
      {"https://example.org:8443/path?q=1#frag", "example.org", 8443, ""},
      {"https://h:+8443", "h", 8443, ""},
      {"https://[::1]:9000/x", "::1", 9000, ""},
      {"https://user@h:1", "user@h", 1, ""},
      {"https://[::1]", "", 0, "missing port after IPv6 literal in https://[::1]"},
      {"https://[::1]/p", "", 0, "missing port after IPv6 literal in https://[::1]/p"},
      {"https://[::1", "", 0, "unterminated IPv6 in https://[::1"},
      {"https://h:", "", 0, "bad port : cannot parse integer from empty string"},
      {"https://h:70000", "", 0, "bad port 70000: number too large to fit in target type"},
      {"https://h:+", "", 0, "bad port +: invalid digit found in string"},
      {"https://h:-1", "", 0, "bad port -1: invalid digit found in string"},
      {"https://h:8x", "", 0, "bad port 8x: invalid digit found in string"},
      {"https:///", "", 0, "no host in https:///"},
      {"HTTPS://h", "", 0, "expected https:// URL, got HTTPS://h"},
      {"http://127.0.0.1:1", "", 0, "expected https:// URL, got http://127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    auto got = parse_probe_url(c.url);
    if (c.host.empty()) {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().message, c.error) << c.url;
    } else {
      ASSERT_TRUE(got) << c.url << ": " << got.error().message;
      EXPECT_EQ(got->host, c.host) << c.url;
      EXPECT_EQ(got->port, c.port) << c.url;
    }
  }
}

// "user@h" passes URL parsing but is rejected as a server name before any connection is tried.
TEST(ProbeUrl, HostThatIsNoServerNameFailsBeforeConnecting) {
  auto got = capture_cert_fingerprint("https://user@h:1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "invalid host user@h: invalid dns name");
}

// Indexes 0, 2, 3, 4 with no tab at 1. "Build" and "build" differ only by case, and one tab is
// literally named "#".
std::vector<RemoteTab> sample_tabs() {
  auto parsed = parse_remote_tab_list(
      R"({"tabs":[{"id":"a","index":0,"name":"shell"},{"id":"b","index":2,"name":"Build"},)"
      R"({"id":"c","index":3,"name":"build"},{"id":"d","index":4,"name":"#"}]})");
  EXPECT_TRUE(parsed);
  return *parsed;
}

// "#2" and "#+2" select by index. "#" has no digits, so it matches the tab named "#". Names match
// regardless of case. A non-numeric or overflowing "#…" falls back to a name match and lists the
// available names in order. "BUILD" hits two tabs and is ambiguous.
TEST(MatchRemoteTab, SelectorsAndMessages) {
  const auto tabs = sample_tabs();
  struct Case {
    std::string selector;
    std::string id;  // empty: error expected
    std::string error;
  };
  const std::vector<Case> cases = {
      {"#2", "b", ""},
      {"#+2", "b", ""},
      {"#", "d", ""},
      {"a", "a", ""},
      {"SHELL", "a", ""},
      {"#9", "", "no tab at index #9"},
      {"#x", "", "no tab matched \"#x\" \xe2\x80\x94 available: shell, Build, build, #"},
      {"#99999999999999999999", "", "no tab matched \"#99999999999999999999\" \xe2\x80\x94 available: shell, Build, build, #"},
      {"BUILD", "", "ambiguous tab name \"BUILD\" \xe2\x80\x94 2 candidates; disambiguate with #<index> or the UUID"},
  };
  for (const auto& c : cases) {
    auto got = match_remote_tab(tabs, c.selector);
    if (c.id.empty()) {
      ASSERT_FALSE(got) << c.selector;
      EXPECT_EQ(got.error().message, c.error);
    } else {
      ASSERT_TRUE(got) << c.selector << ": " << got.error().message;
      EXPECT_EQ(got->id, c.id) << c.selector;
    }
  }
  // With no tabs at all, the list of available names is empty.
  auto none = match_remote_tab({}, "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no tab matched \"x\" \xe2\x80\x94 available: ");
}

// A negative or fractional index reads as 0. A missing name reads as "?". A non-bool active reads
// as false. A null cwd and a string watts are absent. A non-object entry becomes a default tab. A
// top-level array or an object-valued tabs gives "missing tabs[]", and text that is not JSON gets
// a parse prefix.
TEST(RemoteTabList, ReadingRulesAndErrors) {
  auto parsed = parse_remote_tab_list(
      R"({"tabs":[{"id":"x","index":-1,"cwd":"/w","active":true,"uptime_secs":5,"cpu_percent":1.5,"watts":2,)"
      R"("agent_state":"idle","agent_kind":"claude"},{"index":2.5,"active":1,"cwd":null,"watts":"3"},7]})");
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 3u);
  const RemoteTab& a = (*parsed)[0];
  EXPECT_EQ(a.index, 0u);
  EXPECT_EQ(a.name, "?");
  EXPECT_EQ(a.cwd, "/w");
  EXPECT_TRUE(a.active);
  EXPECT_EQ(a.uptime_secs, 5.0);
  EXPECT_EQ(a.cpu_percent, 1.5);
  EXPECT_EQ(a.watts, 2.0);
  EXPECT_EQ(a.agent_state, "idle");
  EXPECT_EQ(a.agent_kind, "claude");
  const RemoteTab& b = (*parsed)[1];
  EXPECT_EQ(b.index, 0u);
  EXPECT_FALSE(b.active);
  EXPECT_FALSE(b.cwd);
  EXPECT_FALSE(b.watts);
  EXPECT_EQ((*parsed)[2], RemoteTab{});

  EXPECT_EQ(parse_remote_tab_list("[]").error().message, "missing tabs[]");
  EXPECT_EQ(parse_remote_tab_list(R"({"tabs":{}})").error().message, "missing tabs[]");
  auto bad = parse_remote_tab_list("<html>");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("parse /tabs: ")) << bad.error().message;
}

// Header names match regardless of case, and hex CRC digits match in any case. A leading + is
// accepted. A negative, overflowing, empty or non-numeric value, or one with trailing stray bytes,
// reads as 0. A cursor exists only when both row and column parse.
TEST(OutputHeaders, NumbersCursorAndUnusableValues) {
  struct Case {
    HeaderFields fields;
    std::uint64_t length;
    std::uint32_t crc;
    std::uint64_t start;
    bool cursor;
  };
  const std::vector<Case> cases = {
      {{{"x-output-length", "12"}, {"X-Output-Crc", "DEADbeef"}, {"X-Output-Start", "4"},
        {"X-Cursor-Row", "3"}, {"X-Cursor-Col", "+7"}},
       12, 0xdeadbeef, 4, true},
      {{{"X-Output-Length", "+5"}, {"X-Output-Crc", "+ff"}, {"X-Cursor-Row", "3"}}, 5, 0xff, 0, false},
      {{{"X-Output-Length", "-1"}, {"X-Output-Crc", "1ffffffff"}, {"X-Output-Start", "x"}}, 0, 0, 0, false},
      {{{"X-Output-Length", "18446744073709551616"}, {"X-Output-Crc", ""}}, 0, 0, 0, false},
      {{{"X-Output-Length", "9\x01"}, {"X-Cursor-Row", "1"}, {"X-Cursor-Col", "2\x80"}}, 0, 0, 0, false},
      {{}, 0, 0, 0, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto h = read_output_headers(cases[i].fields);
    EXPECT_EQ(h.length, cases[i].length) << i;
    EXPECT_EQ(h.crc, cases[i].crc) << i;
    EXPECT_EQ(h.start, cases[i].start) << i;
    EXPECT_EQ(h.cursor.has_value(), cases[i].cursor) << i;
  }
  EXPECT_EQ(read_output_headers({{"X-Cursor-Row", "3"}, {"X-Cursor-Col", "7"}}).cursor,
            std::make_pair(std::uint64_t{3}, std::uint64_t{7}));
}

// Only A–Z, a–z, 0–9 and -._~ pass through; every other byte, including each byte of a multi-byte
// character, becomes % with two upper-case hex digits.
TEST(PercentEncodeQueryValue, KeepsUnreservedOnly) {
  EXPECT_EQ(percent_encode_query_value("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode_query_value("inbox/a b"), "inbox%2Fa%20b");
  EXPECT_EQ(percent_encode_query_value("\xc3\xa9&=?#%"), "%C3%A9%26%3D%3F%23%25");
}

// Authorization and Accept are always sent, even with an empty token. The two access headers are
// added, in this order, only when both values are set.
TEST(RequestProfile, HeadersInOrder) {
  model::RemoteEndpoint ep;
  ep.token = "";
  EXPECT_EQ(remote_request_headers(ep), (std::vector<std::string>{"Authorization: Bearer ", "Accept: application/json"}));
  ep.token = "t k";
  ep.cf_access_client_id = "id";
  EXPECT_EQ(remote_request_headers(ep).size(), 2u) << "one access field alone sends neither";
  ep.cf_access_client_secret = "sec";
  EXPECT_EQ(remote_request_headers(ep),
            (std::vector<std::string>{"Authorization: Bearer t k", "Accept: application/json",
                                      "CF-Access-Client-Id: id", "CF-Access-Client-Secret: sec"}));
}

// ":" and "" strip to nothing and fail, so an empty pin never matches. Characters other than
// colon, space and TAB are not dropped.
TEST(RequestProfile, PinComparison) {
  // Colons, spaces and TABs are dropped and case is ignored; nothing else.
  for (const char* pin : {"ab12", "AB12", "ab:12", "AB:12", "ab 12", "a\tb 1:2", ":ab12:"}) {
    EXPECT_TRUE(pin_matches("ab12", pin)) << pin;
  }
  for (const char* pin : {"ab1", "", "ab13", "ab-12", "ab.12", "ab\n12", ":"}) {
    EXPECT_FALSE(pin_matches("ab12", pin)) << pin;
  }
  // All trailing slashes are removed, not just one.
  EXPECT_EQ(remote_base_url("https://h:1///"), "https://h:1");
}

// "AA" against live "aa" counts as unchanged, and a failed probe stays silent. Only "bb" produces
// the four-line warning.
TEST(PinWarning, FourLinesOnlyForAChangedPin) {
  model::RemoteEndpoint ep;
  ep.label = "lab";
  ep.url = "https://h:1";
  ep.cert_sha256 = "AA";
  std::string err;
  int probes = 0;
  auto write = [&](std::string_view s) { err += s; };
  auto live_aa = [&](std::string_view) -> lib::Result<std::string> { ++probes; return std::string("aa"); };
  auto live_bb = [&](std::string_view) -> lib::Result<std::string> { ++probes; return std::string("bb"); };
  auto down = [&](std::string_view) -> lib::Result<std::string> { ++probes; return lib::Error("tcp connect: x"); };

  warn_if_pin_changed(ep, write, live_aa);
  warn_if_pin_changed(ep, write, down);
  EXPECT_EQ(err, "");
  warn_if_pin_changed(ep, write, live_bb);
  EXPECT_EQ(err,
            "\xe2\x9a\xa0 pinned cert fingerprint for lab has changed.\n  pinned: AA\n  live:   bb\n"
            "  run `quorvane remote re-pin lab` to accept the new cert.\n");
  // One probe per call so far, the failed one included.
  EXPECT_EQ(probes, 3);
  ep.url = "http://h:1";
  warn_if_pin_changed(ep, write, live_bb);
  ep.url = "https://h:1";
  ep.cert_sha256 = "";
  warn_if_pin_changed(ep, write, live_bb);
  // A plain http URL or an empty pin returns before the probe is called, so the count stays at 3.
  EXPECT_EQ(probes, 3) << "plain or unpinned endpoints are never probed";
}

}  // namespace
}  // namespace quorvane::remote
