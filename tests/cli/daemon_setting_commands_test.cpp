// `env`, `relay`, `claude-only`, `logs` and `style --tab` against the fake
// daemon: routes, bodies, texts and exit codes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "capture.h"
#include "cli/client_handlers.h"
#include "cli/cmd_logs.h"
#include "fake_daemon.h"

namespace quorvane::cli {
namespace {

namespace fs = std::filesystem;
using testing::ApiEnv;
using testing::capture;
using testing::FakeDaemon;
using testing::FakeReply;
using testing::FakeRequest;
using testing::ScopedEnv;
using Words = std::vector<std::string>;

// Answers GET /tabs with two tabs; every other request with `reply`.
struct Daemon {
  // Tests change `reply` between calls, and the handler reads it through `this`, so a Daemon is
  // used in place and never copied. Members are declared in this order: `reply` exists before the
  // handler can run, and `env` needs `fake` for its URL.
  FakeReply reply{200, "{}"};
  FakeDaemon fake{[this](const FakeRequest& r) {
    if (r.method == "GET" && r.target == "/tabs") {
      return FakeReply{200, testing::tabs_body(R"([{"index":0,"id":"id-0","name":"zero"},
                                                   {"index":1,"id":"id-1","name":"one"}])")};
    }
    return reply;
  }};
  ApiEnv env{fake.url(), "tok"};

  // Drops only the exact "/tabs" list reads. Every other route, including those under "/tabs/", is
  // kept.
  std::vector<FakeRequest> sent() const {
    std::vector<FakeRequest> out;
    for (auto& r : fake.requests()) {
      if (r.target != "/tabs") out.push_back(r);
    }
    return out;
  }
};

// Each item splits at its first "=", so "B=x=y" gives the value "x=y". For duplicates the last
// wins, and the keys come out sorted. A tab wins over `global`. A tab that parses as a number uses
// the index route ("+3" included). "-1" and 2^64, which overflows, go by id. Unset items are sent
// verbatim, and an empty key is allowed.
TEST(EnvCommand, TargetsBodiesAndTexts) {
  struct Case {
    std::string action;
    Words items;
    bool global;
    std::optional<std::string> tab;
    std::string target, body, out;
  };
  const Case cases[] = {
      {"set", {"A=1", "B=x=y"}, true, {}, "/env", R"({"set":{"A":"1","B":"x=y"},"unset":[]})",
       "env set queued (applies on the tab's next spawn)\n"},
      {"set", {"B=2", "A=1", "B=3"}, false, "2", "/tabs/2/env", R"({"set":{"A":"1","B":"3"},"unset":[]})",
       "env set queued (applies on the tab's next spawn)\n"},
      {"unset", {"A", "B", "A=1"}, true, "0b1c-uuid", "/tabs/by-id/0b1c-uuid/env",
       R"({"set":{},"unset":["A","B","A=1"]})", "env unset queued (applies on the tab's next spawn)\n"},
      {"set", {"=v"}, false, "+3", "/tabs/+3/env", R"({"set":{"":"v"},"unset":[]})",
       "env set queued (applies on the tab's next spawn)\n"},
      {"set", {}, true, "-1", "/tabs/by-id/-1/env", R"({"set":{},"unset":[]})",
       "env set queued (applies on the tab's next spawn)\n"},
      {"set", {}, true, "18446744073709551616", "/tabs/by-id/18446744073709551616/env", R"({"set":{},"unset":[]})",
       "env set queued (applies on the tab's next spawn)\n"},
      // A key cannot reach another route or add a query.
      {"unset", {}, false, "../x?y", "/tabs/by-id/%2E%2E%2Fx%3Fy/env", R"({"set":{},"unset":[]})",
       "env unset queued (applies on the tab's next spawn)\n"},
  };
  // Each row gets its own Daemon, so exactly one request per command is expected, with no list
  // read.
  for (const Case& c : cases) {
    Daemon d;
    auto got = capture([&] { return cmd_env(c.action, c.items, c.global, c.tab); });
    EXPECT_EQ(got.code, 0) << got.err;
    EXPECT_EQ(got.out, c.out);
    const auto sent = d.sent();
    ASSERT_EQ(sent.size(), 1u) << c.target;
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, c.target);
    EXPECT_EQ(sent[0].body, c.body);
    EXPECT_EQ(sent[0].headers.at("content-type"), "application/json");
  }
}

// The listing is sorted by key and prints values as given, masked ones included. A reply that is
// not an object, holds a non-string value, or is not JSON prints nothing and still exits 0. The
// extra word is ignored.
TEST(EnvCommand, ListAndFailures) {
  Daemon d;
  d.reply = {200, R"({"B":"******","A":"1"})"};
  auto got = capture([] { return cmd_env("list", {"ignored"}, false, std::nullopt); });
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.out, "A=1\nB=******\n");
  EXPECT_EQ(d.sent().back().target, "/env");
  for (const char* body : {"[1]", R"({"A":1})", "nope"}) {
    d.reply = {200, body};
    got = capture([] { return cmd_env("list", {}, false, std::string("3")); });
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.out, "") << body;
  }
  EXPECT_EQ(d.sent().back().target, "/tabs/3/env");

  // Argument errors exit 2 and send nothing. `set` needs `--global` or `--tab`, and every item
  // must contain "=".
  const std::size_t before = d.sent().size();
  got = capture([] { return cmd_env("set", {"A=1"}, false, std::nullopt); });
  EXPECT_EQ(got.code, 2);
  EXPECT_EQ(got.err, "env set: pass --global or --tab <id>\n");
  got = capture([] { return cmd_env("set", {"A=1", "NOEQ"}, true, std::nullopt); });
  EXPECT_EQ(got.code, 2);
  EXPECT_EQ(got.err, "env set: expected KEY=VALUE, got `NOEQ`\n");
  EXPECT_EQ(d.sent().size(), before);

  // Daemon failures exit 1 and are prefixed with "env" and the action.
  d.reply = {404, R"({"error":"tab not found"})"};
  got = capture([] { return cmd_env("unset", {"A"}, false, std::string("9")); });
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.err, "env unset: http status: 404\n");
  got = capture([] { return cmd_env("list", {}, false, std::string("9")); });
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.err, "env list: http status: 404\n");
}

// A change no program could take is refused with the daemon's own text and
// never sent: a variable over 128 KiB as NAME=VALUE, or a set over 512 KiB.
TEST(EnvCommand, ChangesNoProgramCanTakeAreRefusedWithoutSending) {
  // The per-variable limit is 131072 bytes (128 KiB). "BIG=" plus 200000 bytes counts as 200005,
  // one more than its length. Each "Vn=" with 120000 bytes counts 120012 here, so five make
  // 600060, over the 524288-byte (512 KiB) limit. The wording says "tab's own" when a tab is
  // given, even with `global` set.
  Daemon d;
  const std::string v120k(120000, 'v');
  struct Case {
    Words items;
    std::optional<std::string> tab;
    std::string err;
  };
  const Case cases[] = {
      {{"BIG=" + std::string(200000, 'x')}, std::nullopt,
       "env set: environment variable BIG is too long: NAME=VALUE takes 200005 bytes, at most 131072\n"},
      {{"V0=" + v120k, "V1=" + v120k, "V2=" + v120k, "V3=" + v120k, "V4=" + v120k}, std::nullopt,
       "env set: environment too large: the global variables would take 600060 bytes, at most 524288\n"},
      {{"V0=" + v120k, "V1=" + v120k, "V2=" + v120k, "V3=" + v120k, "V4=" + v120k}, "2",
       "env set: environment too large: the tab's own variables would take 600060 bytes, at most 524288\n"},
  };
  for (const Case& c : cases) {
    auto got = capture([&] { return cmd_env("set", c.items, true, c.tab); });
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(got.err, c.err);
  }
  EXPECT_TRUE(d.sent().empty());
}

TEST(EnvCommand, DiscoveryComesFirst) {
  // With no URL or token in the environment and a state directory that does not exist, discovery
  // fails with exit code 1 before the invalid "NOEQ" could give exit code 2.
  ScopedEnv url("QUORVANE_API_URL", nullptr);
  ScopedEnv token("QUORVANE_API_TOKEN", nullptr);
  ScopedEnv state("XDG_STATE_HOME", "/nonexistent-qv-state");
  auto got = capture([] { return cmd_env("set", {"NOEQ"}, false, std::nullopt); });
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.err.rfind("env: no api.token found", 0), 0u) << got.err;
}

// "on" and "off" go to /relay-mode. "via" with no argument sends an empty endpoint and clears it,
// and quotes in an endpoint are escaped. "egress" takes exactly "on" or "off".
TEST(RelayCommands, SwitchesAndTheirTexts) {
  struct Case {
    std::string action;
    std::optional<std::string> arg;
    std::string target, body, out;
  };
  const Case cases[] = {
      {"on", {}, "/relay-mode", R"({"on":true})", "relay mode enabled\n"},
      {"off", {}, "/relay-mode", R"({"on":false})", "relay mode disabled\n"},
      {"via", {}, "/relay-config", R"({"endpoint":""})", "relay endpoint cleared\n"},
      {"via", "Box \"1\"", "/relay-config", R"({"endpoint":"Box \"1\""})", "relaying through `Box \"1\"`\n"},
      {"egress", "on", "/relay-config", R"({"egress":true})",
       "relay egress enabled (this host forwards to Anthropic)\n"},
      {"egress", "off", "/relay-config", R"({"egress":false})", "relay egress disabled\n"},
  };
  for (const Case& c : cases) {
    Daemon d;
    auto got = capture([&] { return cmd_relay(c.action, c.arg); });
    EXPECT_EQ(got.code, 0) << got.err;
    EXPECT_EQ(got.out, c.out);
    ASSERT_EQ(d.sent().size(), 1u);
    EXPECT_EQ(d.sent()[0].target, c.target);
    EXPECT_EQ(d.sent()[0].body, c.body);
  }
  Daemon d;
  d.reply = {200, R"({"mode":false,"egress":false,"target":null})"};
  // `status` prints the reply's text as received, followed by a newline.
  auto got = capture([] { return cmd_relay("status", std::nullopt); });
  EXPECT_EQ(got.out, "{\"mode\":false,\"egress\":false,\"target\":null}\n");
  // The egress word is case-sensitive, and a missing word also exits 2.
  for (auto arg : {std::optional<std::string>("ON"), std::optional<std::string>()}) {
    got = capture([&] { return cmd_relay("egress", arg); });
    EXPECT_EQ(got.code, 2);
    EXPECT_EQ(got.err, "relay egress: pass `on` or `off`\n");
  }
  got = capture([] { return cmd_relay("sideways", std::nullopt); });
  EXPECT_EQ(got.code, 2);
  EXPECT_EQ(got.err, "relay: expected on|off|via|egress|status|token|push-credentials\n");
  d.reply = {500, "{}"};
  // A failed "via" is prefixed with "relay via:", while a failed "on" uses plain "relay:".
  got = capture([] { return cmd_relay("via", std::string("x")); });
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.err, "relay via: http status: 500\n");
  got = capture([] { return cmd_relay("on", std::nullopt); });
  EXPECT_EQ(got.err, "relay: http status: 500\n");
}

TEST(RelayCommands, TokenIsStoredOnceAndAFailedStoreIsReported) {
  std::string tmpl = (fs::temp_directory_path() / "qv-relay-token-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, which is why the writable `data()` buffer is passed.
  const fs::path root = ::mkdtemp(tmpl.data());
  Daemon d;
  {
    ScopedEnv state("XDG_STATE_HOME", root.c_str());
    auto first = capture([] { return cmd_relay("token", std::nullopt); });
    EXPECT_EQ(first.code, 0);
    // 33 bytes is a 32-character token plus a newline. The file is created with mode 0600, and a
    // second call prints the same token, so the token is made once and then reused.
    EXPECT_EQ(first.out.size(), 33u);
    EXPECT_EQ(first.err, "# relay-only credential \u2014 paste into: quorvane remote add --token <this>\n");
    struct stat st{};
    ASSERT_EQ(::stat((root / "quorvane" / "relay.token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto second = capture([] { return cmd_relay("token", std::nullopt); });
    EXPECT_EQ(second.out, first.out);
  }
  {
    // A file where the state directory should be: the token cannot be kept.
    std::ofstream(root / "blocker") << "x";
    // The state home is a regular file, so the directory for the token cannot be created. The
    // command exits 1 and prints no token.
    ScopedEnv state("XDG_STATE_HOME", (root / "blocker").c_str());
    auto got = capture([] { return cmd_relay("token", std::nullopt); });
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err.rfind("relay: could not store a new token in ", 0), 0u) << got.err;
  }
  fs::remove_all(root);
  // The token commands never contact the daemon.
  EXPECT_TRUE(d.sent().empty());
}

// Only "on" and "off", in that case, are accepted. A missing or capitalised word exits 2 without a
// request, which leaves exactly the two sends.
TEST(ClaudeOnlyCommand, BodiesAndUsage) {
  Daemon d;
  auto got = capture([] { return cmd_claude_only(Words{"on"}); });
  EXPECT_EQ(got.out, "claude-only mode enabled (new tabs launch claude in auto mode)\n");
  EXPECT_EQ(d.sent().back().target, "/claude-only");
  EXPECT_EQ(d.sent().back().body, R"({"on":true})");
  got = capture([] { return cmd_claude_only(Words{"off"}); });
  EXPECT_EQ(got.out, "claude-only mode disabled (new tabs open a shell)\n");
  EXPECT_EQ(d.sent().back().body, R"({"on":false})");
  for (const Words& w : {Words{}, Words{"On"}}) {
    got = capture([&] { return cmd_claude_only(w); });
    EXPECT_EQ(got.code, 2);
    EXPECT_EQ(got.err, "claude-only: pass `on` or `off`\n");
  }
  EXPECT_EQ(d.sent().size(), 2u);
}

TEST(LogsCommand, TimeOfDayByIntegerArithmetic) {
  // The timestamp is taken modulo one day, 86400000 ms. 45296789 ms is 12 h (43200000) + 34 min
  // (2040000) + 56 s (56000) + 789 ms, giving 12:34:56.789. The level is padded to five characters
  // plus a space, and longer levels are not cut.
  EXPECT_EQ(logs::format_log_time(45296789, "INFO", "t", "m"), "12:34:56.789 INFO  t: m");
  EXPECT_EQ(logs::format_log_time(86400000 * 3 + 45296789, "ERROR", "a::b", "x"), "12:34:56.789 ERROR a::b: x");
  EXPECT_EQ(logs::format_log_time(86400000, "LONGER", "", ""), "00:00:00.000 LONGER : ");
}

TEST(LogsCommand, RepliesAndTheirLines) {
  const testing::RoomyRequests roomy;  // one reply is over 10 MiB
  struct Case {
    Words words;
    FakeReply reply;
    std::string target;
    int code;
    std::string out, err;
  };
  // Every entry of `lines` gives one line, even the bare 5; mistyped or missing fields fall back
  // to midnight and empty text. `--lines N` becomes a query. An empty list prints a placeholder.
  // `--json` prints the body as received. A non-array `lines` or a non-object root is a shape
  // error. A 403 gets the loopback text, and a body over 10485760 bytes is refused.
  const Case cases[] = {
      {{},
       {200, R"({"lines":[{"ts_ms":45296789,"level":"WARN","target":"q::x","msg":"two\nlines"},5,
                 {"ts_ms":-5,"level":1},{"ts_ms":1.5}]})"},
       "/logs", 0,
       // A message's line break is shown escaped: one line per record.
       "12:34:56.789 WARN  q::x: two\\nlines\n00:00:00.000       : \n00:00:00.000       : \n00:00:00.000       : \n", ""},
      {{"--lines", "0"}, {200, R"({"lines":[]})"}, "/logs?lines=0", 0,
       "(no records yet \u2014 the ring fills as the daemon logs)\n", ""},
      {{"--json"}, {200, "not json"}, "/logs", 0, "not json\n", ""},
      {{}, {200, R"({"lines":{}})"}, "/logs", 1, "", "logs: unexpected response shape\n"},
      {{}, {200, "[]"}, "/logs", 1, "", "logs: unexpected response shape\n"},
      {{}, {403, "{}"}, "/logs", 1, "",
       "logs: refused \u2014 /logs answers callers on 127.0.0.1 only; run this on the daemon's host\n"},
      {{}, {500, "{}"}, "/logs", 1, "", "logs: http status: 500\n"},
      {{"--json"}, {200, std::string(10 * 1024 * 1024 + 1, ' ')}, "/logs", 1, "",
       "logs: read: reply body larger than 10485760 bytes\n"},
  };
  for (const Case& c : cases) {
    Daemon d;
    d.reply = c.reply;
    auto got = capture([&] { return logs::run(c.words); });
    EXPECT_EQ(got.code, c.code) << c.target;
    EXPECT_EQ(got.out, c.out) << c.target;
    EXPECT_EQ(got.err, c.err) << c.target;
    ASSERT_EQ(d.sent().size(), 1u);
    EXPECT_EQ(d.sent()[0].target, c.target);
  }
  Daemon d;
  // A truncated body fails to parse and exits 1 with a "logs: parse: " prefix.
  d.reply = {200, "{"};
  auto got = capture([] { return logs::run(Words{}); });
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.err.rfind("logs: parse: ", 0), 0u) << got.err;
}

// The tab word resolves by name, index or id, and the requests go to its id. `--clear` sends null
// for both colour and badge. "CLEAR" matches in any case, and a colour keeps its case. The eight
// bytes checked are the 3-byte check mark, a space, "tab" and a space.
TEST(StyleCommand, TabOverridesGoToTheResolvedId) {
  struct Case {
    Words words;
    std::vector<std::pair<std::string, std::string>> sent;
  };
  const Case cases[] = {
      {{"--tab", "one", "--clear"},
       {{"/tabs/by-id/id-1/bg-color", R"({"color":null})"}, {"/tabs/by-id/id-1/badge", R"({"badge":null})"}}},
      {{"--tab", "0", "--color", "CLEAR"}, {{"/tabs/by-id/id-0/bg-color", R"({"color":null})"}}},
      {{"--tab", "id-1", "--color", "#7a1F2b", "--badge", "AB"},
       {{"/tabs/by-id/id-1/bg-color", R"({"color":"#7a1F2b"})"}, {"/tabs/by-id/id-1/badge", R"({"badge":"AB"})"}}},
  };
  for (const Case& c : cases) {
    Daemon d;
    auto got = capture([&] { return style::run(c.words); });
    EXPECT_EQ(got.code, 0) << got.err;
    const auto sent = d.sent();
    ASSERT_EQ(sent.size(), c.sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].target, c.sent[i].first);
      EXPECT_EQ(sent[i].body, c.sent[i].second);
    }
    EXPECT_EQ(got.out.substr(0, 8), "\u2713 tab ");
  }
  Daemon d;
  d.reply = {404, "{}"};
  // The colour request fails with 404, so the command stops there and the badge is never sent.
  auto got = capture([] { return style::run(Words{"--tab", "1", "--color", "#000000", "--badge", "B"}); });
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.err, "style: bg-color: http status: 404\n");
  EXPECT_EQ(d.sent().size(), 1u);
}

}  // namespace
}  // namespace quorvane::cli
