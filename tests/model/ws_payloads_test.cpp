/*
 * Tests the WebSocket payload codecs end to end: resize and rename messages parsed from JSON, a
 * tab status serialized to JSON, UTC timestamps formatted as RFC 3339 text, and log entries
 * written as a JSON array. The two helpers fold each parse result, success or error, into one
 * string. That lets every table case compare against a single expected text, so the exact error
 * wording and position are pinned down as well.
 */
#include "model/ws_payloads.h"

#include <gtest/gtest.h>

#include <string>

#include "model/log_entry.h"

namespace quorvane::model {
namespace {

// On success gives "COLSxROWS", for example {"cols":80,"rows":24} becomes "80x24"; on failure
// gives the error's message text.
std::string resize(std::string_view payload) {
  auto r = ws_resize_from_json(payload);
  if (!r.ok()) return r.error().message;
  return std::to_string(r->cols) + "x" + std::to_string(r->rows);
}

// Brackets around the name keep leading spaces and an empty name visible, so "" shows as "[]".
std::string rename(std::string_view payload) {
  auto r = ws_rename_from_json(payload);
  return r.ok() ? "[" + r->name + "]" : r.error().message;
}

// Accepted forms are an object with keys in any order and unknown keys ignored, or a two-element
// array in cols, rows order, with surrounding whitespace allowed. Each value must fit 0..65535.
// Floats, strings, null, wrong array lengths and trailing text are all rejected with a line and
// column.
TEST(WsPayloads, Resize) {
  struct Case {
    const char* payload;
    const char* result;
  } cases[] = {
      {R"({"cols":80,"rows":24})", "80x24"},
      {R"({"rows":24,"cols":80})", "80x24"},
      {R"([80,24])", "80x24"},
      {R"({"cols":80,"type":"resize","rows":24,"x":{"y":[]}})", "80x24"},
      {"{\"cols\":80,\"rows\":24}\n", "80x24"},
      {" \t\r\n[80, 24] ", "80x24"},
      {R"({"cols":0,"rows":0})", "0x0"},
      {R"({"cols":65535,"rows":65535})", "65535x65535"},
      {R"({"cols":80})", "missing field `rows` at line 1 column 11"},
      {R"({"rows":24})", "missing field `cols` at line 1 column 11"},
      {R"({"cols":80,"cols":81,"rows":24})", "duplicate field `cols` at line 1 column 17"},
      {R"({"cols":65536,"rows":24})", "invalid value: integer `65536`, expected u16 at line 1 column 13"},
      {R"({"cols":-1,"rows":24})", "invalid value: integer `-1`, expected u16 at line 1 column 10"},
      {R"({"cols":80.0,"rows":24})", "invalid type: floating point `80.0`, expected u16 at line 1 column 12"},
      {R"({"cols":"80","rows":24})", "invalid type: string \"80\", expected u16 at line 1 column 12"},
      {R"({"cols":null,"rows":24})", "invalid type: null, expected u16 at line 1 column 12"},
      {R"([80])", "invalid length 1, expected struct R with 2 elements at line 1 column 4"},
      {R"([80,24,1])", "trailing characters at line 1 column 8"},
      {R"({"cols":80,"rows":24}x)", "trailing characters at line 1 column 22"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"80", "invalid type: integer `80`, expected struct R at line 1 column 2"},
  };
  // Streaming the payload into the failure message identifies which case failed.
  for (const auto& c : cases) EXPECT_EQ(resize(c.payload), c.result) << c.payload;
}

// The name is kept exactly, spaces included. A one-element array is accepted, and null or a
// missing name is an error.
TEST(WsPayloads, Rename) {
  struct Case {
    const char* payload;
    const char* result;
  } cases[] = {
      {R"({"name":"  spaced  "})", "[  spaced  ]"},
      {R"(["x"])", "[x]"},
      {R"({"name":"","other":1})", "[]"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({})", "missing field `name` at line 1 column 2"},
      {R"([])", "invalid length 0, expected struct R with 1 element at line 1 column 2"},
      {R"(["a","b"])", "trailing characters at line 1 column 6"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"(true)", "invalid type: boolean `true`, expected struct R at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(rename(c.payload), c.result) << c.payload;
}

// Sets only name, size, inbox count and build hash, so every other field shows its default in the
// expected JSON.
WsTabStatus plain_status() {
  WsTabStatus s;
  s.name = "build";
  s.cols = 120;
  s.rows = 40;
  s.inbox_count = 2;
  s.build_hash = "0123456789ab";
  return s;
}

// Keys come out in a fixed order, and unset optional fields are written as null rather than left
// out.
TEST(WsPayloads, StatusExample) {
  EXPECT_EQ(ws_tab_status_json(plain_status()),
            R"({"name":"build","cols":120,"rows":40,"locked":false,"lock_reason":null,)"
            R"("schedule_tz":null,"schedule_rule":null,"schedule_next":null,"bg_color":null,)"
            R"("agent_state":null,"agent_label":null,"outbox_count":0,"inbox_count":2,)"
            R"("build_hash":"0123456789ab"})");
}

// Fills every optional field to check string escaping (the quote in the name) and a schedule time
// produced by format_rfc3339_utc.
TEST(WsPayloads, StatusFilled) {
  WsTabStatus s = plain_status();
  s.name = "a\"b";
  s.locked = true;
  s.lock_reason = std::string(kLockReasonManual);
  s.schedule_tz = "Europe/Paris";
  s.schedule_rule = "Mo-Fr 09:00-17:00";
  s.schedule_next = format_rfc3339_utc(std::chrono::sys_days{std::chrono::year{2026} / 3 / 2} +
                                       std::chrono::hours{8});
  s.bg_color = "#102030";
  s.agent_state = "waiting";
  s.agent_label = "needs input";
  // The largest 64-bit unsigned value must appear in the JSON as an exact integer, not rounded.
  s.outbox_count = 18446744073709551615u;
  EXPECT_EQ(ws_tab_status_json(s),
            R"({"name":"a\"b","cols":120,"rows":40,"locked":true,"lock_reason":"manual",)"
            R"("schedule_tz":"Europe/Paris","schedule_rule":"Mo-Fr 09:00-17:00",)"
            R"("schedule_next":"2026-03-02T08:00:00+00:00","bg_color":"#102030",)"
            R"("agent_state":"waiting","agent_label":"needs input",)"
            R"("outbox_count":18446744073709551615,"inbox_count":2,"build_hash":"0123456789ab"})");
}

// Fractional seconds appear only when nonzero, in groups of 3, 6 or 9 digits: 120000 µs prints
// ".120" but 123400 µs needs ".123400". The offset is always "+00:00". One nanosecond before the
// epoch lands in 1969 with ".999999999", not in a negative fraction.
TEST(WsPayloads, Rfc3339) {
  using namespace std::chrono;
  const sys_days d = sys_days{year{2026} / 12 / 12};
  struct Case {
    sys_time<nanoseconds> t;
    const char* text;
  } cases[] = {
      {d, "2026-12-12T00:00:00+00:00"},
      {d + hours(23) + minutes(59) + seconds(59), "2026-12-12T23:59:59+00:00"},
      {d + milliseconds(500), "2026-12-12T00:00:00.500+00:00"},
      {d + microseconds(1), "2026-12-12T00:00:00.000001+00:00"},
      {d + microseconds(120000), "2026-12-12T00:00:00.120+00:00"},
      {d + microseconds(123400), "2026-12-12T00:00:00.123400+00:00"},
      {d + nanoseconds(1), "2026-12-12T00:00:00.000000001+00:00"},
      {d + nanoseconds(999999999), "2026-12-12T00:00:00.999999999+00:00"},
      {sys_time<nanoseconds>{}, "1970-01-01T00:00:00+00:00"},
      {sys_time<nanoseconds>{} - nanoseconds(1), "1969-12-31T23:59:59.999999999+00:00"},
      {sys_days{year{2024} / 2 / 29} + hours(12), "2024-02-29T12:00:00+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339_utc(c.t), c.text);
}

// An empty input gives "[]". Each entry becomes an object whose keys are written in alphabetical
// order, not in the order the LogEntry fields are initialized ({ts_ms, level, target, msg}).
// Quotes and newlines in msg are escaped.
TEST(LogEntries, JsonArray) {
  EXPECT_EQ(write_json_value(log_entries_to_json({})), "[]");
  std::vector<LogEntry> entries = {
      {42, "WARN", "quorvane::api", "say \"hi\"\n"},
      {43, "INFO", "quorvane::headless", "second"},
  };
  const JsonValue v = log_entries_to_json(entries);
  ASSERT_EQ(v.size(), 2u);
  // Each array element must be an object with exactly four keys.
  for (const auto& obj : v) EXPECT_EQ(obj.size(), 4u);
  EXPECT_EQ(write_json_value(v),
            R"([{"level":"WARN","msg":"say \"hi\"\n","target":"quorvane::api","ts_ms":42},)"
            R"({"level":"INFO","msg":"second","target":"quorvane::headless","ts_ms":43}])");
  const LogEntry big{18446744073709551615u, "ERROR", "t", ""};
  EXPECT_EQ(write_json_value(log_entries_to_json({big})),
            R"([{"level":"ERROR","msg":"","target":"t","ts_ms":18446744073709551615}])");
}

}  // namespace
}  // namespace quorvane::model
