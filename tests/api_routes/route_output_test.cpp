/*
 * Checks the tab output route end to end. choose_output_slice picks which part of a tab's text to
 * send, either from a byte offset plus the CRC of what the client already holds or as a count of
 * last lines. route_get_output turns a published snapshot into a response whose body, headers and
 * ETag the tests read back through parse. Each test publishes into a fresh SharedState, so no test
 * sees another's tabs. The header tests pin the exact order of header names and the escaping and
 * validity rules for colours, zone names, schedule rules and agent labels.
 */
#include "api_routes/route_output.h"

#include <gtest/gtest.h>

#include "api_routes/header_values.h"
#include "fixtures.h"
#include "lib/zlib_util.h"

namespace quorvane::api_routes {
namespace {

using namespace testing;

// Shorthand so expected CRCs come from the same function the route uses, keeping the cases free of
// fixed checksum values.
std::uint32_t crc(std::string_view s) { return lib::crc32(s); }

TEST(OutputSlice, DeltaLinesAndWhole) {
  const std::string text = "l1\nl2\nl3\n";  // 3 lines, 9 bytes
  const std::string ten = "0\n1\n2\n3\n4\n5\n6\n7\n8\n9";  // 10 lines, no final LF
  struct Case {
    std::string text;
    std::optional<std::uint64_t> since;
    std::optional<std::uint32_t> crc;
    std::optional<std::uint64_t> lines;
    std::size_t start;
    std::size_t cut;
  };
  // Each row reads text, since, crc, lines, then the expected start offset and the number of lines
  // cut. A delta counts only when since and crc both come and the CRC matches the text's first
  // since bytes, and a mismatch sends everything and ignores lines too. With ten and lines=3, line
  // k starts at byte 2k, so the last three begin at 14 after seven are cut. With text, lines=1 and
  // since past the end, the last line starts at 6 after two are cut.
  const Case cases[] = {
      {text, std::nullopt, std::nullopt, std::nullopt, 0, 0},
      {text, 3, crc("l1\n"), std::nullopt, 3, 0},               // matching prefix
      {text, 3, crc("xx\n"), 1, 0, 0},                          // mismatch: whole text, lines ignored
      {text, 9, crc(text), std::nullopt, 9, 0},                 // nothing new
      {text, 0, 0, std::nullopt, 0, 0},                         // empty prefix has CRC 0
      {text, 10, crc(text), 1, 6, 2},                           // beyond the end: lines
      {text, 10, crc(text), std::nullopt, 0, 0},                // beyond the end: whole
      {text, 3, std::nullopt, std::nullopt, 0, 0},              // since without crc is ignored
      {text, 3, std::nullopt, 2, 3, 1},
      {text, std::nullopt, std::nullopt, 0, 0, 0},              // lines=0 is no lines
      {text, std::nullopt, std::nullopt, 5, 0, 0},              // fewer lines than asked
      {text, std::nullopt, std::nullopt, 3, 0, 0},
      {ten, std::nullopt, std::nullopt, 3, 14, 7},
      {"", std::nullopt, std::nullopt, 2, 0, 0},
      {"\n\n\n", std::nullopt, std::nullopt, 1, 2, 2},          // a final LF opens no line
  };
  for (const Case& c : cases) {
    // The second argument is the full text's CRC, standing where the route passes its snapshot's
    // stored CRC; value_or(99) only marks absent options in failure messages.
    const OutputSlice s = choose_output_slice(c.text, crc(c.text), c.since, c.crc, c.lines);
    EXPECT_EQ(s.start, c.start) << c.text << " since=" << c.since.value_or(99) << " lines=" << c.lines.value_or(99);
    EXPECT_EQ(s.lines_cut, c.cut) << c.text;
  }
}

// One tab with an 80 by 24 grid; the CRC is taken before t is moved into the snapshot, because the
// moved-from string may no longer hold the text.
daemon_state::TabSnapshot tab_with_text(std::string t) {
  daemon_state::TabSnapshot s = snapshot("id-1", "one");
  s.preview_crc = crc(t);
  s.preview = text(std::move(t));
  s.cols = 80;
  s.rows = 24;
  return s;
}

// Runs the route into a fresh writer and parses it; the optional arguments follow
// route_get_output's order of since, crc, lines and gzip.
Response get(daemon_state::SharedState& state, std::string_view path, std::optional<std::uint64_t> since = std::nullopt,
             std::optional<std::uint32_t> c = std::nullopt, std::optional<std::uint64_t> lines = std::nullopt,
             bool gzip = false) {
  api::ResponseWriter w;
  route_get_output(w, state, path, since, c, lines, gzip);
  return parse(w);
}

// Many readers of the same screen share its text: an answer holds the
// snapshot's bytes, never a copy of its own (a compressed answer excepted).
TEST(Output, ReadersOfOneSnapshotShareItsText) {
  daemon_state::SharedState state;
  publish(state, {tab_with_text(std::string(6000, 'x') + "\n")});
  api::ResponseWriter a, b, zipped;
  route_get_output(a, state, "/tabs/0/output", std::nullopt, std::nullopt, std::nullopt, false);
  route_get_output(b, state, "/tabs/0/output", std::nullopt, std::nullopt, std::nullopt, false);
  route_get_output(zipped, state, "/tabs/0/output", std::nullopt, std::nullopt, std::nullopt, true);
  // Equal data pointers on a and b show that both answers point at one buffer; the gzip answer
  // holds no shared bytes and is marked gzip instead.
  ASSERT_EQ(a.shared().bytes.size(), 6001u);
  EXPECT_EQ(a.shared().bytes.data(), b.shared().bytes.data());
  EXPECT_TRUE(zipped.shared().bytes.empty());
  EXPECT_EQ(parse(zipped).header("Content-Encoding"), "gzip");
}

TEST(Output, HeaderLinesInOrder) {
  daemon_state::SharedState state;
  daemon_state::TabSnapshot s = tab_with_text("a\nb\n");
  s.preview_cursor = std::make_pair(1u, 2u);
  s.grid_cursor = std::make_pair(5u, 7u);
  s.color = text("#A0b1C2");
  s.locked = true;
  s.schedule = model::TabSchedule{"Mo-Fr 09:00-17:00", "Europe/Berlin"};
  // Agent state code 0 comes out as thinking; the label mixes a percent sign, a tab and a two-byte
  // UTF-8 letter so each escaping rule shows in X-Agent-Label.
  s.agent_status = daemon_state::AgentStatus{std::string("50% done\tnow \xc3\xa9"), {}, 0};
  publish(state, {s});
  const Response r = get(state, "/tabs/0/output");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "a\nb\n");
  // The order is fixed: cursor lines follow X-Robots-Tag, the raw grid cursor follows the output
  // size lines, and Content-Length comes last.
  const std::vector<std::string> expected_names = {
      "Content-Type",     "ETag",           "Vary",          "X-Robots-Tag",     "X-Cursor-Row",
      "X-Cursor-Col",     "X-Output-Length", "X-Output-Crc", "X-Output-Start",   "X-Output-Cols",
      "X-Output-Rows",    "X-Raw-Cursor-Row", "X-Raw-Cursor-Col", "X-Tab-Bg",       "X-Tab-Locked",  "X-Tab-Locked-Reason", "X-Tab-Schedule-Tz",
      "X-Tab-Schedule-Next", "X-Tab-Schedule-Rule", "X-Agent-State", "X-Agent-Label", "Content-Length"};
  EXPECT_EQ(r.names(), expected_names);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Cursor-Row"), "1");
  EXPECT_EQ(r.header("X-Cursor-Col"), "2");
  EXPECT_EQ(r.header("X-Output-Length"), "4");
  EXPECT_EQ(r.header("X-Output-Crc"), lib::crc32_hex(crc("a\nb\n")));
  EXPECT_EQ(r.header("ETag"), "\"" + lib::crc32_hex(crc("a\nb\n")) + "\"");
  EXPECT_EQ(r.header("X-Output-Start"), "0");
  EXPECT_EQ(r.header("X-Output-Cols"), "80");
  EXPECT_EQ(r.header("X-Output-Rows"), "24");
  EXPECT_EQ(r.header("X-Raw-Cursor-Row"), "5");
  EXPECT_EQ(r.header("X-Raw-Cursor-Col"), "7");
  EXPECT_EQ(r.header("X-Tab-Bg"), "#A0b1C2");
  EXPECT_EQ(r.header("X-Tab-Locked"), "1");
  EXPECT_EQ(r.header("X-Tab-Locked-Reason"), "manual");
  EXPECT_EQ(r.header("X-Tab-Schedule-Tz"), "Europe/Berlin");
  const std::string next = r.header("X-Tab-Schedule-Next");
  // A next change has the 25-character form date, T, hours to seconds, then a +00:00 offset.
  ASSERT_EQ(next.size(), 25u) << next;
  EXPECT_EQ(next[10], 'T');
  // In UTC, whatever the schedule's zone: 09:00 or 17:00 in Berlin.
  EXPECT_EQ(next.substr(19), "+00:00") << next;
  // Berlin is one or two hours ahead of UTC depending on daylight saving, so 09:00 maps to 07:00
  // or 08:00 and 17:00 to 15:00 or 16:00.
  const std::string hour = next.substr(11, 8);
  EXPECT_TRUE(hour == "07:00:00" || hour == "08:00:00" || hour == "15:00:00" || hour == "16:00:00") << next;
  EXPECT_EQ(r.header("X-Tab-Schedule-Rule"), "Mo-Fr 09:00-17:00");
  EXPECT_EQ(r.header("X-Agent-State"), "thinking");
  EXPECT_EQ(r.header("X-Agent-Label"), "50%25 done%09now %C3%A9");
}

TEST(Output, PlainTabHasOnlyTheAlwaysLines) {
  daemon_state::SharedState state;
  daemon_state::TabSnapshot s = tab_with_text("x");
  // A named colour such as red is not a hex colour, so no X-Tab-Bg line appears; with no cursor,
  // lock, schedule or agent status set, only the lines below remain.
  s.color = text("red");
  publish(state, {s});
  const Response r = get(state, "/tabs/by-id/id-1/output");
  const std::vector<std::string> expected_names = {
      "Content-Type",   "ETag",          "Vary",          "X-Robots-Tag",  "X-Output-Length", "X-Output-Crc",
      "X-Output-Start", "X-Output-Cols", "X-Output-Rows", "Content-Length"};
  EXPECT_EQ(r.names(), expected_names);
}

TEST(Output, ColourScheduleAndLabelEdgeCases) {
  struct Case {
    const char* color;
    model::TabSchedule schedule;
    std::optional<std::string> label;
    bool bg;
    bool tz;
    bool label_line;
  };
  // Only # plus exactly six hex digits gives X-Tab-Bg, so five or seven digits or a G fail; a zone
  // with a space gets no Tz line; an empty label gets no label line but a bare newline does;
  // status code 2 reads as error.
  const Case cases[] = {
      {"#12345", {"24/7", "UTC"}, std::nullopt, false, true, false},
      {"#1234567", {"24/7", "Etc/GMT+5"}, std::string(""), false, true, false},
      {"#abcdef", {"24/7", "Bad Zone"}, std::string("x"), true, false, true},
      {"#ABCDEG", {"", "UTC"}, std::string("\n"), false, true, true},
  };
  for (const Case& c : cases) {
    daemon_state::SharedState state;
    daemon_state::TabSnapshot s = tab_with_text("x");
    s.color = text(c.color);
    s.schedule = c.schedule;
    s.agent_status = daemon_state::AgentStatus{c.label, {}, 2};
    publish(state, {s});
    const Response r = get(state, "/tabs/0/output");
    EXPECT_EQ(r.has("X-Tab-Bg"), c.bg) << c.color;
    EXPECT_EQ(r.has("X-Tab-Schedule-Tz"), c.tz) << c.schedule.tz;
    EXPECT_EQ(r.has("X-Tab-Schedule-Rule"), !c.schedule.rule.empty());
    EXPECT_EQ(r.has("X-Agent-Label"), c.label_line);
    EXPECT_EQ(r.header("X-Agent-State"), "error");
    EXPECT_FALSE(r.has("X-Tab-Locked"));  // 24/7 is open; an empty rule does not parse and counts as open
  }
}

TEST(Output, RuleEscapedAndNoNextChangeForAnUnparsableRule) {
  daemon_state::SharedState state;
  daemon_state::TabSnapshot s = tab_with_text("x");
  s.schedule = model::TabSchedule{"50%\tx\n", "UTC"};
  publish(state, {s});
  const Response r = get(state, "/tabs/0/output");
  // The percent, tab and newline in the rule become %25, %09 and %0A; since the rule does not
  // parse, no next change is sent, yet the plain zone name still is.
  EXPECT_EQ(r.header("X-Tab-Schedule-Rule"), "50%25%09x%0A");
  EXPECT_FALSE(r.has("X-Tab-Schedule-Next"));
  EXPECT_EQ(r.header("X-Tab-Schedule-Tz"), "UTC");
}

TEST(Output, LongLabelCutTo256Characters) {
  daemon_state::SharedState state;
  daemon_state::TabSnapshot s = tab_with_text("x");
  std::string label;
  // 300 two-byte letters: the cut counts characters, not bytes, and each kept é becomes the six
  // bytes %C3%A9, so 256 × 6 = 1536.
  for (int i = 0; i < 300; ++i) label += "\xc3\xa9";
  s.agent_status = daemon_state::AgentStatus{label, {}, 1};
  publish(state, {s});
  const Response r = get(state, "/tabs/0/output");
  EXPECT_EQ(r.header("X-Agent-Label").size(), 256u * 6u);
}

TEST(Output, LinesCutMovesOrDropsTheCursor) {
  const std::string ten = "0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n";
  struct Case {
    std::uint32_t cursor_line;
    bool present;
    const char* row;
  };
  const Case cases[] = {{2, false, ""}, {8, true, "3"}, {5, true, "0"}, {4, false, ""}};
  for (const Case& c : cases) {
    daemon_state::SharedState state;
    daemon_state::TabSnapshot s = tab_with_text(ten);
    s.preview_cursor = std::make_pair(c.cursor_line, 1u);
    publish(state, {s});
    const Response r = get(state, "/tabs/0/output", std::nullopt, std::nullopt, 5);
    EXPECT_EQ(r.body, "5\n6\n7\n8\n9\n");
    // The start is the slice's byte offset after five two-byte lines, while the length stays the
    // whole text's size.
    EXPECT_EQ(r.header("X-Output-Start"), "10");
    EXPECT_EQ(r.header("X-Output-Length"), "20");
    EXPECT_EQ(r.has("X-Cursor-Row"), c.present) << c.cursor_line;
    EXPECT_EQ(r.header("X-Cursor-Row"), c.row);
  }
}

TEST(Output, DeltaAnswersAndTags) {
  daemon_state::SharedState state;
  const std::string t = "hello\nworld\n";
  publish(state, {tab_with_text(t)});
  const Response whole = get(state, "/tabs/0/output");
  const Response again = get(state, "/tabs/0/output");
  EXPECT_EQ(whole.header("ETag"), again.header("ETag"));

  // A matching six-byte prefix sends only the rest; the tag is the CRC of the bytes sent, so it
  // differs from the whole-text tag.
  const Response delta = get(state, "/tabs/0/output", 6, crc("hello\n"));
  EXPECT_EQ(delta.body, "world\n");
  EXPECT_EQ(delta.header("X-Output-Start"), "6");
  EXPECT_EQ(delta.header("ETag"), "\"" + lib::crc32_hex(crc("world\n")) + "\"");
  EXPECT_NE(delta.header("ETag"), whole.header("ETag"));

  const Response nothing = get(state, "/tabs/0/output", t.size(), crc(t));
  EXPECT_EQ(nothing.body, "");
  EXPECT_EQ(nothing.header("X-Output-Start"), std::to_string(t.size()));

  // A prefix CRC that no longer matches, as after the screen was rewritten, falls back to the
  // whole text from offset 0.
  const Response rewritten = get(state, "/tabs/0/output", 6, crc("HELLO\n"));
  EXPECT_EQ(rewritten.body, t);
  EXPECT_EQ(rewritten.header("X-Output-Start"), "0");
}

TEST(Output, RenderedScreenWinsOverTheExportedText) {
  daemon_state::SharedState state;
  daemon_state::TabSnapshot s = tab_with_text("exported");
  s.preview_cursor = std::make_pair(0u, 8u);
  // With a rendered screen present, body, CRC and cursor come from screen, screen_crc and
  // screen_cursor instead of the preview.
  s.screen = text("rendered\nscreen");
  s.screen_crc = crc("rendered\nscreen");
  s.screen_cursor = std::make_pair(1u, 3u);
  publish(state, {s});
  const Response r = get(state, "/tabs/0/output");
  EXPECT_EQ(r.body, "rendered\nscreen");
  EXPECT_EQ(r.header("X-Output-Crc"), lib::crc32_hex(crc("rendered\nscreen")));
  EXPECT_EQ(r.header("X-Cursor-Row"), "1");
  EXPECT_EQ(r.header("X-Cursor-Col"), "3");
}

TEST(Output, LargeBodyGzipped) {
  daemon_state::SharedState state;
  publish(state, {tab_with_text(std::string(5000, 'z'))});
  const Response r = get(state, "/tabs/0/output", std::nullopt, std::nullopt, std::nullopt, true);
  EXPECT_EQ(r.header("Content-Encoding"), "gzip");
  // The tag is the plain text's CRC with -gz appended inside the quotes.
  EXPECT_EQ(r.header("ETag"), "\"" + lib::crc32_hex(crc(std::string(5000, 'z'))) + "-gz\"");
}

TEST(Output, BadPathsAnswer404) {
  daemon_state::SharedState state;
  publish(state, {tab_with_text("x")});
  struct Case {
    const char* path;
    const char* body;
  };
  // Paths not shaped like /tabs/key/output give invalid tab key; well-shaped paths whose index,
  // empty key or by-id key names no published tab give tab not found.
  const Case cases[] = {
      {"/tabs/output", R"({"error":"invalid tab key"})"},
      {"/tabs/0/outpu", R"({"error":"invalid tab key"})"},
      {"/tabs/1/output", R"({"error":"tab not found"})"},
      {"/tabs//output", R"({"error":"tab not found"})"},
      {"/tabs/by-id/zz/output", R"({"error":"tab not found"})"},
  };
  for (const Case& c : cases) {
    const Response r = get(state, c.path);
    EXPECT_EQ(r.status, 404) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

TEST(HeaderValues, EscapingAndZoneNames) {
  // Percent and control bytes, DEL included, become upper-case hex escapes while printable bytes
  // such as ~ stay; zone names allow slashes, underscores and +, and an empty name passes, but
  // spaces and CR LF do not.
  EXPECT_EQ(escape_header_value("a%b\x7f\x1f~"), "a%25b%7F%1F~");
  EXPECT_TRUE(is_plain_zone_name(""));
  EXPECT_TRUE(is_plain_zone_name("America/Argentina/Buenos_Aires"));
  EXPECT_TRUE(is_plain_zone_name("Etc/GMT+5"));
  EXPECT_FALSE(is_plain_zone_name("Bad Zone"));
  EXPECT_FALSE(is_plain_zone_name("x\r\ny"));
}

}  // namespace
}  // namespace quorvane::api_routes
