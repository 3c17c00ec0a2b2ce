// Text the client did not write (tab names and folders other hosts gave, an
// agent's state and context, the domains a tab's programs looked up, the
// variables a program stored, the daemon's log records of such text)
// reaches the operator's terminal with its control characters escaped, and
// each command's lines stay its lines: a table of commands, each run
// against a stand-in daemon whose every text is hostile.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "../lib/lib_test_support.h"
#include "capture.h"
#include "cli/client_handlers.h"
#include "fake_daemon.h"
#include "model/json_writer.h"

namespace quorvane::cli {
namespace {

namespace fs = std::filesystem;
using testing::ApiEnv;
using testing::capture;
using testing::FakeDaemon;
using testing::FakeReply;
using testing::FakeRequest;
using Words = std::vector<std::string>;

// Each hostile text, and how a terminal must be shown it.
struct Hostile {
  std::string raw;
  std::string shown;
};
const Hostile kTexts[] = {
    // Sets the terminal's title, clears its screen and forges a line.
    {"ev\x1b]0;PWN\x07\x1b[2J\r\nforged", R"(ev\u{1b}]0;PWN\u{7}\u{1b}[2J\r\nforged)"},
    // An 8-bit CSI (C1, as UTF-8) and DEL.
    {"c1\xc2\x9b" "31m\x7f", R"(c1\u{9b}31m\u{7f})"},
};

// Where the first control character a terminal acts on stands, a line feed
// aside: C0, DEL, or C1 written as UTF-8.
std::size_t raw_control_at(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return i;
    if (c == 0xc2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80) return i;
  }
  return std::string_view::npos;
}

std::string json_text(const model::JsonValue& v) { return model::write_json_value(v); }

// Tab 0 holds the text in every text field (its folder a real one, for
// handoff); tab 1 is locked by a schedule whose rule and zone hold it.
std::string tabs_json(const std::string& h, const std::string& folder) {
  model::JsonValue dns = model::JsonValue::object();
  dns["domain"] = h;
  dns["allowed"] = false;
  dns["ips"] = model::JsonValue::array();
  dns["ips"].push_back(h);
  model::JsonValue t0 = model::JsonValue::object();
  t0["index"] = 0;
  t0["id"] = "t0";
  t0["name"] = h;
  t0["cwd"] = folder;
  t0["active"] = true;
  t0["agent_kind"] = h;
  t0["agent_state"] = h;
  t0["context"] = h;
  t0["locked"] = true;
  t0["lock_reason"] = h;
  t0["dns"] = model::JsonValue::array();
  t0["dns"].push_back(dns);
  model::JsonValue t1 = model::JsonValue::object();
  t1["index"] = 1;
  t1["id"] = h;
  t1["name"] = h;
  t1["cwd"] = h;
  t1["locked"] = true;
  t1["lock_reason"] = "schedule";
  t1["schedule_rule"] = h;
  t1["schedule_tz"] = h;
  model::JsonValue tabs = model::JsonValue::array();
  tabs.push_back(t0);
  tabs.push_back(t1);
  return testing::tabs_body(json_text(tabs));
}

// Two records: one whose target and message are the text, one whose
// message names an upload by it.
std::string logs_json(const std::string& h) {
  model::JsonValue lines = model::JsonValue::array();
  for (const auto& [target, msg] : {std::pair{h, h}, std::pair{std::string("quorvane::api"), "upload " + h}}) {
    model::JsonValue r = model::JsonValue::object();
    r["ts_ms"] = 1000;
    r["level"] = "INFO";
    r["target"] = target;
    r["msg"] = msg;
    lines.push_back(r);
  }
  model::JsonValue doc = model::JsonValue::object();
  doc["lines"] = lines;
  return json_text(doc);
}

std::string env_json(const std::string& h) {
  model::JsonValue vars = model::JsonValue::object();
  vars[h] = h;
  return json_text(vars);
}

TEST(ForeignText, EveryCommandShowsItEscapedOnItsOwnLines) {
  lib::testing::TempDir dir;
  const fs::path source = dir.path() / "f.txt";
  std::ofstream(source) << "x";
  for (const Hostile& h : kTexts) {
    const std::string folder = (dir.path() / h.raw).string();
    FakeDaemon d([&](const FakeRequest& r) {
      if (r.target == "/tabs") return FakeReply{200, tabs_json(h.raw, folder)};
      if (r.target == "/logs") return FakeReply{200, logs_json(h.raw)};
      if (r.target == "/env") return FakeReply{200, env_json(h.raw)};
      return FakeReply{404, "{}"};
    });
    ApiEnv env(d.url(), "tok");
    const struct {
      const char* command;
      std::function<int()> run;
      int code;
      bool on_stderr;     // where the command prints the text
      std::size_t lines;  // how many lines it prints there
      std::size_t kept = std::string::npos;  // the characters of the text a column keeps before its "…"
    } rows[] = {
        {"tabs", [] { return cmd_tabs(Words{}); }, 0, false, 4},
        {"stats", [] { return parse_stats_args(Words{"0"}); }, 0, false, 6},
        {"logs", [] { return logs::run(Words{}); }, 0, false, 2},
        {"peers --all", [] { return cmd_peers(true); }, 0, false, 2},
        {"peek (read error)", [] { return parse_peek_args(Words{"0"}); }, 1, true, 1},
        {"handoff", [&] { return handoff_entry(Words{source.string(), "0"}); }, 0, false, 1},
        {"net-stats", [] { return cmd_net_stats(std::nullopt); }, 0, false, 3, 21},
        {"net-dns", [] { return cmd_net_dns(std::nullopt, false); }, 0, false, 2},
        {"env list", [] { return cmd_env("list", {}, false, std::nullopt); }, 0, false, 1},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.command) + " with " + h.shown);
      const auto got = capture(row.run);
      EXPECT_EQ(got.code, row.code) << got.err;
      const std::string& shown = row.on_stderr ? got.err : got.out;
      EXPECT_EQ(row.on_stderr ? got.out : got.err, "");
      EXPECT_EQ(raw_control_at(shown), std::string_view::npos) << shown;
      EXPECT_NE(shown.find(h.shown.substr(0, row.kept)), std::string::npos) << shown;
      EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), static_cast<std::ptrdiff_t>(row.lines)) << shown;
    }
  }
}

}  // namespace
}  // namespace quorvane::cli
