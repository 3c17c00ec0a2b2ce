// `limit`, `ssh-agent` and `share-link` against a fake daemon: bodies, routes
// and texts byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../lib/lib_test_support.h"
#include "capture.h"
#include "cli/client_api.h"
#include "cli/client_handlers.h"
#include "cli/share_link_host.h"
#include "fake_daemon.h"
#include "lib/outbound_ip.h"

namespace quorvane::cli {
namespace {

using testing::ApiEnv;
using testing::capture;
using testing::FakeDaemon;
using testing::FakeReply;
using testing::FakeRequest;
using testing::ScopedEnv;
using Words = std::vector<std::string>;

// "two" has an id containing a space, so routes to it show percent-encoding (id%202).
const std::string kTabs = testing::tabs_body(
    R"([{"index":0,"id":"id-0","name":"zero"},{"index":1,"id":"id-1","name":"one"},
        {"index":2,"id":"id 2","name":"two"}])");

// Answers GET /tabs; every other request gets `status`.
struct Daemon {
  // The lambda reads this field on every request, so setting it after construction changes the
  // replies that follow.
  int status = 200;
  FakeDaemon fake{[this](const FakeRequest& r) {
    if (r.method == "GET" && r.target == "/tabs") return FakeReply{200, kTabs};
    return FakeReply{status, "{}"};
  }};
  // Members are initialised in declaration order, so fake is already running when its URL is
  // handed to ApiEnv.
  ApiEnv env{fake.url(), "tok"};

  // Needs at least one recorded request; back() on an empty vector is undefined.
  FakeRequest last() const { return fake.requests().back(); }
  std::size_t count() const { return fake.requests().size(); }
};

// The key "two" resolves to "id 2". The body holds only the fields given, with keys in
// alphabetical order. clear still carries any cpu value, but the summary just says cleared.
// tasks=0 is sent rather than dropped. The memory text is JSON-escaped in the body but printed raw
// in the summary.
TEST(CmdLimit, BodiesSummariesAndRoutes) {
  struct Case {
    std::optional<std::string> memory;
    std::optional<std::uint32_t> cpu;
    std::optional<std::uint64_t> tasks;
    bool clear;
    std::string body, out;
  };
  const Case cases[] = {
      {"8G", 250u, 512u, false, R"({"cpu_quota_percent":250,"memory_max":"8G","tasks_max":512})",
       "limits set for tab 2: memory=8G, cpu=250%, tasks=512 (applies on the next drain tick)\n"},
      {{}, 100u, {}, false, R"({"cpu_quota_percent":100})",
       "limits set for tab 2: cpu=100% (applies on the next drain tick)\n"},
      {{}, {}, {}, true, R"({"clear":true})", "limits cleared for tab 2 (applies on the next drain tick)\n"},
      {{}, 50u, {}, true, R"({"clear":true,"cpu_quota_percent":50})",
       "limits cleared for tab 2 (applies on the next drain tick)\n"},
      {"a\"b", {}, 0u, false, R"({"memory_max":"a\"b","tasks_max":0})",
       "limits set for tab 2: memory=a\"b, tasks=0 (applies on the next drain tick)\n"},
  };
  for (const Case& c : cases) {
    Daemon d;
    auto got = capture([&] { return cmd_limit("two", c.memory, c.cpu, c.tasks, c.clear); });
    EXPECT_EQ(got.code, 0) << got.err;
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, "");
    const FakeRequest r = d.last();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/tabs/by-id/id%202/limits");
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
  }
}

TEST(CmdLimit, Failures) {
  {
    Daemon d;
    // With nothing to set, the command exits 2 without even reading the tab list.
    auto got = capture([&] { return cmd_limit("0", std::nullopt, std::nullopt, std::nullopt, false); });
    EXPECT_EQ(got.code, 2);
    EXPECT_EQ(got.err, "limit: pass --memory/--cpu/--tasks to set a ceiling, or --clear to lift all\n");
    EXPECT_EQ(d.count(), 0u);
  }
  const struct {
    int status;
    std::string err;
  } cases[] = {
      {400, "limit: server rejected the request — check --memory (bytes or K/M/G/T, e.g. 8G)\n"},
      {404, "limit: no such tab '+1'\n"},
      {500, "limit: http status: 500\n"},
  };
  for (const auto& c : cases) {
    Daemon d;
    d.status = c.status;
    auto got = capture([&] { return cmd_limit("+1", std::string("8X"), std::nullopt, std::nullopt, false); });
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
  }
  Daemon d;
  // An unknown tab name fails after the tab list read, before any POST.
  auto got = capture([&] { return cmd_limit("nine", std::nullopt, 5u, std::nullopt, false); });
  EXPECT_EQ(got.code, 1);
  EXPECT_TRUE(got.err.rfind("limit: ", 0) == 0) << got.err;
  EXPECT_EQ(d.count(), 1u);  // only the tab list was read
}

// The default route needs no tab lookup. tasks=0 is sent, clear posts only the clear flag, and
// with nothing given the command exits 2 with zero requests.
TEST(CmdLimitDefault, BodiesTextsAndFailures) {
  {
    Daemon d;
    auto got = capture([&] { return cmd_limit_default(std::nullopt, std::nullopt, 0u, false); });
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.out, "default tab limits set: tasks=0 (all tabs + new tabs, applies on the next tick)\n");
    EXPECT_EQ(d.last().target, "/limits/default");
    EXPECT_EQ(d.last().body, R"({"tasks_max":0})");
  }
  {
    Daemon d;
    auto got = capture([&] { return cmd_limit_default(std::nullopt, std::nullopt, std::nullopt, true); });
    EXPECT_EQ(got.out, "default tab limits cleared (all tabs + new tabs, applies on the next tick)\n");
    EXPECT_EQ(d.last().body, R"({"clear":true})");
  }
  {
    Daemon d;
    auto got = capture([&] { return cmd_limit_default(std::nullopt, std::nullopt, std::nullopt, false); });
    EXPECT_EQ(got.code, 2);
    EXPECT_EQ(got.err, "limit --all: pass --memory/--cpu/--tasks to set a default, or --clear to lift it\n");
    EXPECT_EQ(d.count(), 0u);
  }
  for (const auto& [status, err] :
       std::vector<std::pair<int, std::string>>{
           {400, "limit --all: server rejected the request — check --memory (bytes or K/M/G/T, e.g. 8G)\n"},
           {503, "limit --all: http status: 503\n"}}) {
    Daemon d;
    d.status = status;
    auto got = capture([&] { return cmd_limit_default(std::string("8X"), std::nullopt, std::nullopt, false); });
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(got.err, err);
  }
}

// The first word is the tab, so "--clear" alone is taken as a missing tab and gets the usage text.
// cpu accepts a leading '+' but rejects values from 2^32 up, negatives and fractions. tasks
// accepts up to 2^64-1 but not a bare '+'. A repeated --memory keeps the last value, and a value
// starting with '-' is taken as the value. A second positional word or an unknown option is
// rejected.
TEST(ParseLimitArgs, WordForm) {
  struct Case {
    Words words;
    int code;
    std::string err;
    std::string body;  // empty: nothing posted
  };
  const Case cases[] = {
      {{}, 2, "usage: quorvane limit <tab> [--memory 8G] [--cpu 250] [--tasks 512] | --clear\n", ""},
      {{"--clear"}, 2, "usage: quorvane limit <tab> [--memory 8G] [--cpu 250] [--tasks 512] | --clear\n", ""},
      {{"1", "-c", "+250"}, 0, "", R"({"cpu_quota_percent":250})"},
      {{"1", "-c", "4294967296"}, 2, "limit: --cpu must be a whole number (percent of one core, e.g. 250)\n", ""},
      {{"1", "-c", "-5"}, 2, "limit: --cpu must be a whole number (percent of one core, e.g. 250)\n", ""},
      {{"1", "-c", "2.5"}, 2, "limit: --cpu must be a whole number (percent of one core, e.g. 250)\n", ""},
      {{"1", "--cpu"}, 2, "limit: --cpu needs a value (percent of one core)\n", ""},
      {{"1", "--memory"}, 2, "limit: --memory needs a value (e.g. 8G)\n", ""},
      {{"1", "--tasks"}, 2, "limit: --tasks needs a value\n", ""},
      {{"1", "-t", "+"}, 2, "limit: --tasks must be a whole number\n", ""},
      {{"1", "2"}, 2, "limit: unexpected argument '2'\n", ""},
      {{"1", "--cpus"}, 2, "limit: unexpected argument '--cpus'\n", ""},
      {{"1", "-m", "-1G", "-m", "2G", "-t", "18446744073709551615"}, 0, "",
       R"({"memory_max":"2G","tasks_max":18446744073709551615})"},
      {{"1"}, 2, "limit: pass --memory/--cpu/--tasks to set a ceiling, or --clear to lift all\n", ""},
  };
  for (const Case& c : cases) {
    Daemon d;
    auto got = capture([&] { return parse_limit_args(c.words); });
    EXPECT_EQ(got.code, c.code) << ::testing::PrintToString(c.words);
    EXPECT_EQ(got.err, c.err) << ::testing::PrintToString(c.words);
    // An empty expected body means no request at all, not even the tab list read.
    if (c.body.empty()) {
      EXPECT_EQ(d.count(), 0u);
    } else {
      EXPECT_EQ(d.last().target, "/tabs/by-id/id-1/limits");
      EXPECT_EQ(d.last().body, c.body);
    }
  }
}

// The body always carries enabled and key, with null when no key is given. With off, the key is
// still sent but left out of the text. A 501 means the daemon lacks per-tab agents, and other
// failures print the status.
TEST(CmdSshAgent, BodiesAndTexts) {
  struct Case {
    std::optional<std::string> key;
    bool off;
    std::string body, out;
  };
  const Case cases[] = {
      {{}, false, R"({"enabled":true,"key":null})",
       "ssh-agent on for tab 1 (shell respawns; `ssh-add` your keys in the tab)\n"},
      {"~/.ssh/id \"x\"", false, R"({"enabled":true,"key":"~/.ssh/id \"x\""})",
       "ssh-agent on for tab 1, loading ~/.ssh/id \"x\" (shell respawns)\n"},
      {{}, true, R"({"enabled":false,"key":null})", "ssh-agent off for tab 1 (shell respawns)\n"},
      {"/k", true, R"({"enabled":false,"key":"/k"})", "ssh-agent off for tab 1 (shell respawns)\n"},
  };
  for (const Case& c : cases) {
    Daemon d;
    auto got = capture([&] { return cmd_ssh_agent("one", c.key, c.off); });
    EXPECT_EQ(got.code, 0) << got.err;
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(d.last().target, "/tabs/by-id/id-1/ssh-agent");
    EXPECT_EQ(d.last().body, c.body);
  }
  for (const auto& [status, err] : std::vector<std::pair<int, std::string>>{
           {501, "ssh-agent: per-tab ssh-agent requires the headless daemon (not the desktop GUI)\n"},
           {404, "ssh-agent: http status: 404\n"}}) {
    Daemon d;
    d.status = status;
    auto got = capture([&] { return cmd_ssh_agent("1", std::nullopt, false); });
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, err);
  }
}

// The host follows api.listen in the state directory, but only when its port is this daemon's.
// Loopback is kept as is, and all interfaces uses lib::outbound_ip(). A saved api_addr in
// preferences is ignored. The URL carries the token and ro=1, stderr warns that the master token
// is shared, and only the tab list is requested.
TEST(CmdShareLink, LinkAndWarning) {
  lib::testing::TempDir config, state;
  ScopedEnv config_home("XDG_CONFIG_HOME", config.path().c_str());
  ScopedEnv state_home("XDG_STATE_HOME", state.path().c_str());
  const auto prefs_dir = config.path() / "quorvane";
  const auto state_dir = state.path() / "quorvane";
  std::filesystem::create_directories(prefs_dir);
  std::filesystem::create_directories(state_dir);
  // The link's host follows the plain listener that runs (api.listen, here
  // in the caller's state directory as the environment names the API):
  // loopback as it is, the outbound address on all interfaces; never the
  // saved address that waits for a restart.
  const struct {
    std::optional<std::string> listen, prefs;
    std::string host;
  } hosts[] = {
      {std::nullopt, std::nullopt, "127.0.0.1"},
      {"127.0.0.1:{port}", std::nullopt, "127.0.0.1"},
      {"0.0.0.0:{port}", std::nullopt, lib::outbound_ip()},
      {"127.0.0.1:{port}", R"({"api_addr":"0.0.0.0:{port}"})", "127.0.0.1"},
      // Another daemon's file (another port) says nothing of this one.
      {"0.0.0.0:1", std::nullopt, "127.0.0.1"},
  };
  for (const auto& h : hosts) {
    Daemon d;
    // The daemon's port is the text after the last colon of its URL.
    const std::string port = d.fake.url().substr(d.fake.url().rfind(':') + 1);
    // Replaces the first "{port}" (6 characters) with this daemon's port, so the written file
    // describes this daemon.
    const auto with_port = [&](std::string text) {
      const std::size_t at = text.find("{port}");
      return at == std::string::npos ? text : text.replace(at, 6, port);
    };
    // Both files are removed each round, so one case's file cannot leak into the next.
    std::filesystem::remove(prefs_dir / "preferences.json");
    std::filesystem::remove(state_dir / "api.listen");
    if (h.prefs) std::ofstream(prefs_dir / "preferences.json") << with_port(*h.prefs);
    if (h.listen) std::ofstream(state_dir / "api.listen") << with_port(*h.listen);
    auto got = capture([&] { return cmd_share_link(Words{"two", "--ro"}); });
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.out, "http://" + h.host + ":" + port + "/tabs/by-id/id%202/view?token=tok&ro=1\n")
        << h.listen.value_or("no api.listen");
    EXPECT_EQ(got.err, "(uses master token — full API access for the recipient until rotated)\n");
    EXPECT_EQ(d.count(), 1u);  // the tab list only
  }
  const std::string usage = "usage: quorvane-headless share-link <tab-index-or-uuid> [--ro]\n";
  const struct {
    Words words;
    int code;
    std::string err;
  } cases[] = {
      {{}, 2, usage},
      {{"--ro"}, 2, usage},
      {{"0", "-h"}, 0, usage},
      {{"0", "1"}, 2, "share-link: unexpected argument: 1\n"},
  };
  for (const auto& c : cases) {
    Daemon d;
    auto got = capture([&] { return cmd_share_link(c.words); });
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
  }
  Daemon d;
  auto got = capture([&] { return cmd_share_link(Words{"-x"}); });  // a "-" word is a tab key
  // Since "-x" is taken as a tab key, it fails at tab resolution with exit 1 instead of a usage
  // error.
  EXPECT_EQ(got.code, 1);
  EXPECT_TRUE(got.err.rfind("share-link: ", 0) == 0) << got.err;
}

// The port is parsed from the base URL, accepting a leading '+' and ignoring a trailing path. A
// missing or out-of-range port (65536) falls back to 7890.
TEST(ShareLinkPort, FromTheBaseUrl) {
  EXPECT_EQ(share_link_port("http://127.0.0.1:7890"), 7890);
  EXPECT_EQ(share_link_port("http://127.0.0.1:7890/"), 7890);
  EXPECT_EQ(share_link_port("http://127.0.0.1:7891"), 7891);
  EXPECT_EQ(share_link_port("http://127.0.0.1:+8080/x"), 8080);
  EXPECT_EQ(share_link_port("http://localhost"), 7890);
  EXPECT_EQ(share_link_port("http://h:65536"), 7890);
  EXPECT_EQ(share_link_port("nocolon"), 7890);
}

TEST(ShareLinkHost, OfTheRunningListener) {
  lib::testing::TempDir dir;
  const auto outbound = [] { return std::string("192.0.2.2"); };
  const struct {
    std::string base_url;
    std::optional<std::string> listen;
    std::string host;
  } cases[] = {
      // What the running listener bound, when it is the base URL's.
      {"http://127.0.0.1:7890", "127.0.0.1:7890", "127.0.0.1"},
      {"http://127.0.0.1:7890", "0.0.0.0:7890\n", "192.0.2.2"},
      {"http://127.0.0.1:7890", "[::]:7890", "192.0.2.2"},
      {"http://127.0.0.2:7890", "127.0.0.2:7890", "127.0.0.2"},
      {"http://[::1]:7890/", "[::1]:7890", "[::1]"},
      {"http://[fe80::1%25eth0]:7890", "[fe80::1%eth0]:7890", "[fe80::1%25eth0]"},
      {"http://192.0.2.7:7890", "192.0.2.7:7890", "192.0.2.7"},
      // Without it (or with another port's), the base URL's host: an address
      // the listener answers on.
      {"http://127.0.0.2:7890", std::nullopt, "127.0.0.2"},
      {"http://[::1]:7890", std::nullopt, "[::1]"},
      {"http://127.0.0.1:7890", "0.0.0.0:7891", "127.0.0.1"},
      {"http://127.0.0.1:7890", "", "127.0.0.1"},
      // A file that does not read as a bound address is ignored likewise.
      {"http://127.0.0.1:7890", "garbage", "127.0.0.1"},
      {"http://127.0.0.1:7890", "garbage:7890", "127.0.0.1"},
      {"http://127.0.0.1:7890", "[garbage]:7890", "127.0.0.1"},
      {"http://127.0.0.1:7890", "box.example:7890", "127.0.0.1"},
      {"http://127.0.0.1:7890", "0.0.0.0:+7890", "127.0.0.1"},
      {"http://127.0.0.1:7890", ":::7890", "127.0.0.1"},
      {"http://127.0.0.1:7890", "0.0.0.0:7890x", "127.0.0.1"},
      {"http://localhost", std::nullopt, "localhost"},
      {"", std::nullopt, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir.path() / "api.listen");
    if (c.listen) std::ofstream(dir.path() / "api.listen") << *c.listen;
    EXPECT_EQ(running_share_link_host(c.base_url, dir.path(), outbound), c.host)
        << c.base_url << " " << c.listen.value_or("-");
  }
  // With no state directory, there is no file to read, so the base URL's host is used.
  EXPECT_EQ(running_share_link_host("http://[::1]:7890", std::nullopt, outbound), "[::1]");
}

// Loopback and specific addresses are kept. IPv6 gets brackets, even the unbracketed "::1:7890",
// which is read as ::1 with port 7890. A zone's '%' becomes %25, and host names pass through. Any
// unspecified address, however written, and a missing host both give the outbound callback's
// value.
TEST(ShareLinkHost, FromTheBindAddress) {
  const auto outbound = [] { return std::string("192.0.2.2"); };
  const auto no_route = [] { return std::string("127.0.0.1"); };
  const struct {
    std::string addr;
    std::string host;
  } cases[] = {
      // Loopback: the link opens on this host only, where the listener is.
      {"127.0.0.1:7890", "127.0.0.1"},
      {"127.0.0.2:7890", "127.0.0.2"},
      {"[::1]:7890", "[::1]"},
      {"::1:7890", "[::1]"},
      // One specific address, as it is.
      {"192.0.2.7:7890", "192.0.2.7"},
      {"[2001:db8::5]:7890", "[2001:db8::5]"},
      {"[fe80::1%eth0]:7890", "[fe80::1%25eth0]"},
      {"[::ffff:10.0.0.1]:7890", "[::ffff:10.0.0.1]"},
      {"localhost:7890", "localhost"},
      {"box.example:7890", "box.example"},
      // All interfaces: the host's outbound address.
      {"0.0.0.0:7890", "192.0.2.2"},
      {"[::]:7890", "192.0.2.2"},
      {":::7890", "192.0.2.2"},
      {"[0:0::0]:7890", "192.0.2.2"},
      // No host to name: the outbound address, as for all interfaces.
      {":7890", "192.0.2.2"},
      {"7890", "192.0.2.2"},
      {"", "192.0.2.2"},
  };
  for (const auto& c : cases) EXPECT_EQ(share_link_host(c.addr, outbound), c.host) << c.addr;
  // All interfaces on a host without an outbound route: outbound_ip's own
  // fallback.
  EXPECT_EQ(share_link_host("0.0.0.0:7890", no_route), "127.0.0.1");
}

}  // namespace
}  // namespace quorvane::cli
