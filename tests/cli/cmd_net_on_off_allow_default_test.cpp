// net-off / net-on, net-allow and net-default against a fake daemon and a
// temporary configuration directory.
#include "cli/cmd_net_on_off_allow_default.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "capture.h"
#include "cli/client_handlers.h"
#include "fake_daemon.h"

namespace quorvane::cli {
namespace {

using testing::ApiEnv;
using testing::capture;
using testing::FakeDaemon;
using testing::FakeReply;
using testing::FakeRequest;
using testing::ScopedEnv;
using Words = std::vector<std::string>;
using List = std::vector<std::string>;
namespace fs = std::filesystem;

const std::string kTabs = testing::tabs_body(
    R"([{"index":0,"id":"id-0","name":"zero"},
        {"index":1,"id":"id-1","name":"one","net_allow_presets":["cloudflare"],"net_allow_domains":["d1","d2"],
         "net_allow_cidrs":["10.0.0.0/8"]},
        {"index":2,"id":"id 2","name":"two","net_allow_cidrs":["10.0.0.0/8", 7]}])");

// Answers GET /tabs and every other request with `status` and `body`.
FakeDaemon::Handler daemon_answering(int status, std::string body) {
  // The lambda captures status and body by value, so the handler stays valid after this function
  // returns. GET /tabs always succeeds, so each command can resolve its tab before it meets the
  // reply under test.
  return [status, body](const FakeRequest& r) {
    if (r.method == "GET" && r.target == "/tabs") return FakeReply{200, kTabs};
    return FakeReply{status, body};
  };
}

TEST(NetToggle, PostsTheStateAndReportsIt) {
  struct Case {
    const char* what;
    bool cut;
    int status;
    std::string reply;
    int code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"off", true, 200, R"({"net_disabled":true})", 0, "internet off for tab 2 (shell respawns)\n", ""},
      {"on without the member", false, 200, "{}", 0, "internet on for tab 2 (shell respawns)\n", ""},
      {"on, reply not JSON", false, 200, "<html>", 0, "internet on for tab 2 (shell respawns)\n", ""},
      {"server disagrees", true, 200, R"({"net_disabled":false})", 1, "",
       "net-off: server reports tab 2 internet is on (expected off)\n"},
      {"no bwrap on the host", true, 412, R"({"error":"bubblewrap (bwrap) is not installed"})", 1, "",
       "net-off: bubblewrap (bwrap) is not installed on the daemon host\n"},
      {"tab gone", false, 404, R"({"error":"tab not found"})", 1, "",
       "net-on: not changed: tab not found (http status 404)\n"},
      {"refused by the daemon", true, 409, R"({"error":"a process could not be ended\u001b"})", 1, "",
       "net-off: not changed: a process could not be ended\\u{1b} (http status 409)\n"},
      // Not decided within the daemon's wait: it may still be made.
      {"not known yet", true, 504,
       R"({"error":"the change has not been applied yet; the tab list shows it once it is"})", 1, "",
       "net-off: not known yet: the change has not been applied yet; the tab list shows it once it is "
       "(http status 504)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDaemon d(daemon_answering(c.status, c.reply));
    ApiEnv env(d.url(), "tok");
    // "two" selects tab index 2 by its name, and the second word is not used.
    const Words w{"two", "ignored"};
    auto got = capture([&] { return cmd_net_toggle(w, c.cut, c.cut ? "net-off" : "net-on"); });
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    const auto reqs = d.requests();
    // Exactly two requests: the GET /tabs lookup, then the POST to the tab's net endpoint.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, "/tabs/by-id/id%202/net");
    EXPECT_EQ(reqs[1].body, c.cut ? R"({"disabled":true})" : R"({"disabled":false})");
    EXPECT_EQ(reqs[1].headers.at("content-type"), "application/json");
  }
}

// Missing words give exit 2 before any request. An index with no match gives exit 1 after the
// lookup alone, so one GET in total shows that neither call posted anything.
TEST(NetToggle, UsageAndUnknownTab) {
  FakeDaemon d(daemon_answering(200, "{}"));
  ApiEnv env(d.url(), "tok");
  auto usage = capture([&] { return cmd_net_toggle(Words{}, true, "net-off"); });
  EXPECT_EQ(usage.code, 2);
  EXPECT_EQ(usage.err, "usage: quorvane-headless net-off <tab-index-or-uuid>\n");
  auto unknown = capture([&] { return cmd_net_toggle(Words{"9"}, false, "net-on"); });
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "net-on: no tab matches 9\n");
  EXPECT_EQ(d.requests().size(), 1u);
}

// Only string elements are kept, in order. A non-array member, a missing member or a non-object
// root all yield an empty list. kAdd appends each new entry once, comparing case-sensitively, so
// "D1" is added while the existing duplicate "d1" stays. kRemove deletes every occurrence, so both
// "d1" go, and it ignores entries that are absent.
TEST(NetAllowLists, ReadAndMerge) {
  const auto tab = model::JsonValue::parse(R"({"a":["x",1,"y",null],"b":"x","c":{}})");
  EXPECT_EQ(read_tab_string_list(tab, "a"), (List{"x", "y"}));
  EXPECT_EQ(read_tab_string_list(tab, "b"), List{});
  EXPECT_EQ(read_tab_string_list(tab, "missing"), List{});
  EXPECT_EQ(read_tab_string_list(model::JsonValue::parse("[1]"), "a"), List{});
  List l{"d1", "d2", "d1"};
  merge_allow_entries(MergeMode::kAdd, l, {"d1", "d3", "d3", "D1"});
  EXPECT_EQ(l, (List{"d1", "d2", "d1", "d3", "D1"}));
  merge_allow_entries(MergeMode::kRemove, l, {"d1", "nope"});
  EXPECT_EQ(l, (List{"d2", "d3", "D1"}));
}

// Body keys come out sorted: cidrs, domains, presets. Without add or remove the lists are sent as
// given, duplicates and unknown presets included, because the daemon does the checking. With add
// they merge into the tab's current lists, and add takes precedence when remove is also set. For
// tab 1, adding d3 yields domains d1,d2,d3. Clear posts three empty arrays whatever was passed. An
// empty result without clear exits 2 and posts nothing.
TEST(NetAllow, BodiesAndAnswers) {
  struct Case {
    const char* what;
    std::string tab;
    List presets, domains, cidrs;
    bool add, remove, clear;
    int status;
    std::string reply;
    int code;
    std::string body;  // "" : no POST
    std::string out;
    std::string err;
  };
  // The 400 reply maps to a fixed message that does not quote the daemon's error. The 500 reply
  // has an empty body, so it reads "no reason given". A 200 whose allowlist_active is false prints
  // the cleared message.
  const Case cases[] = {
      {"as given, duplicates kept", "0", {"bogus"}, {"d1", "d1"}, {}, false, false, false, 200,
       R"({"allowlist_active":true})", 0, R"({"cidrs":[],"domains":["d1","d1"],"presets":["bogus"]})",
       "allowlist applied to tab 0 (shell respawns)\n", ""},
      {"add keeps the current lists", "1", {}, {"d1"}, {}, true, false, false, 200, "{}", 0,
       R"({"cidrs":["10.0.0.0/8"],"domains":["d1","d2"],"presets":["cloudflare"]})",
       "allowlist applied to tab 1 (shell respawns)\n", ""},
      {"add wins over remove", "1", {}, {"d3"}, {}, true, true, false, 200, "{}", 0,
       R"({"cidrs":["10.0.0.0/8"],"domains":["d1","d2","d3"],"presets":["cloudflare"]})",
       "allowlist applied to tab 1 (shell respawns)\n", ""},
      {"remove the only entry: nothing left", "2", {}, {}, {"10.0.0.0/8"}, false, true, false, 200, "{}", 2, "", "",
       "net-allow: nothing to allow \u2014 pass --preset/--domain/--cidr, or --clear to remove the allowlist\n"},
      {"add to a tab with no lists", "0", {}, {}, {"10.0.0.0/8"}, true, false, false, 200, "{}", 0,
       R"({"cidrs":["10.0.0.0/8"],"domains":[],"presets":[]})", "allowlist applied to tab 0 (shell respawns)\n", ""},
      {"clear ignores what is given", "1", {"cloudflare"}, {}, {}, false, false, true, 200, "{}", 0,
       R"({"cidrs":[],"domains":[],"presets":[]})",
       "allowlist cleared for tab 1 \u2014 internet unrestricted (shell respawns)\n", ""},
      {"nothing given", "0", {}, {}, {}, false, false, false, 200, "{}", 2, "", "",
       "net-allow: nothing to allow \u2014 pass --preset/--domain/--cidr, or --clear to remove the allowlist\n"},
      {"rejected by the daemon", "0", {"bogus"}, {}, {}, false, false, false, 400,
       R"({"error":"unknown preset: bogus"})", 1, R"({"cidrs":[],"domains":[],"presets":["bogus"]})", "",
       "net-allow: rejected \u2014 unknown preset or invalid CIDR\n"},
      {"other failure", "0", {}, {"q\"uote"}, {}, false, false, false, 500, "", 1,
       R"({"cidrs":[],"domains":["q\"uote"],"presets":[]})", "",
       "net-allow: not changed: no reason given (http status 500)\n"},
      {"refused by the daemon", "0", {}, {"d"}, {}, false, false, false, 409,
       R"({"error":"some of the tab's processes could not be ended"})", 1,
       R"({"cidrs":[],"domains":["d"],"presets":[]})", "",
       "net-allow: not changed: some of the tab's processes could not be ended (http status 409)\n"},
      {"not known yet", "0", {}, {"d"}, {}, false, false, false, 504,
       R"({"error":"the change has not been applied yet; the tab list shows it once it is"})", 1,
       R"({"cidrs":[],"domains":["d"],"presets":[]})", "",
       "net-allow: not known yet: the change has not been applied yet; the tab list shows it once it is "
       "(http status 504)\n"},
      {"server says inactive", "0", {}, {"d"}, {}, false, false, false, 200, R"({"allowlist_active":false})", 0,
       R"({"cidrs":[],"domains":["d"],"presets":[]})",
       "allowlist cleared for tab 0 \u2014 internet unrestricted (shell respawns)\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDaemon d(daemon_answering(c.status, c.reply));
    ApiEnv env(d.url(), "tok");
    auto got = capture([&] { return cmd_net_allow(c.tab, c.presets, c.domains, c.cidrs, c.add, c.remove, c.clear); });
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    const auto reqs = d.requests();
    // An empty expected body marks the cases refused before any POST.
    if (c.body.empty()) {
      ASSERT_EQ(reqs.size(), 1u);  // the list only, nothing posted
      EXPECT_EQ(reqs[0].target, "/tabs");
    } else {
      ASSERT_EQ(reqs.size(), 2u);
      // "id-" + tab matches the ids in kTabs only for tabs 0 and 1. Every posting case uses one of
      // them.
      EXPECT_EQ(reqs[1].target, "/tabs/by-id/id-" + c.tab + "/net-allow");
      EXPECT_EQ(reqs[1].body, c.body);
    }
  }
}

// Points both XDG_CONFIG_HOME and HOME at a fresh temporary directory, so the command reads and
// writes preferences.json there. dir_ is declared before config_ and home_, so it is initialised
// first and its c_str() is ready when they are built.
class NetDefault : public ::testing::Test {
 protected:
  NetDefault()
      : dir_(make_dir()), config_("XDG_CONFIG_HOME", dir_.c_str()), home_("HOME", dir_.c_str()) {}
  ~NetDefault() override { fs::remove_all(dir_); }

  static std::string make_dir() {
    char tmpl[] = "/tmp/qv-net-default-XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl in place and returns it. The std::string copies the path
    // before the local buffer goes out of scope.
    return ::mkdtemp(tmpl);
  }
  fs::path prefs() const { return fs::path(dir_) / "quorvane" / "preferences.json"; }
  std::string read_prefs() const {
    std::ifstream in(prefs());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write_prefs(const std::string& text) {
    fs::create_directories(prefs().parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the command reads it.
    std::ofstream(prefs()) << text;
  }

  std::string dir_;
  ScopedEnv config_, home_;
};

TEST_F(NetDefault, SavesChecksAndClears) {
  write_prefs(R"({"font_size": 15})");
  auto saved = capture([] { return cmd_net_default({"claude-code", "cloudflare"}, {"Example.com"}, {"10.1.2.3/8"}, false); });
  EXPECT_EQ(saved.code, 0) << saved.err;
  EXPECT_EQ(saved.out, "default allowlist saved \u2014 applies to NEW tabs (restart the daemon to pick it up)\n");
  const auto json = model::JsonValue::parse(read_prefs());
  EXPECT_EQ(json.at("default_net_allow_presets"), model::JsonValue::parse(R"(["claude-code","cloudflare"])"));
  EXPECT_EQ(json.at("default_net_allow_domains"), model::JsonValue::parse(R"(["Example.com"])"));
  EXPECT_EQ(json.at("default_net_allow_cidrs"), model::JsonValue::parse(R"(["10.1.2.3/8"])"));
  EXPECT_EQ(json.at("font_size"), 15);

  const std::string before = read_prefs();
  auto bad_preset = capture([] { return cmd_net_default({"claude-code", "bogus"}, {}, {"10.0.0.0/33"}, false); });
  EXPECT_EQ(bad_preset.code, 1);
  EXPECT_EQ(bad_preset.err, "net-default: unknown preset: bogus\n");
  auto bad_cidr = capture([] { return cmd_net_default({}, {}, {"10.0.0.0/8", "300.0.0.1"}, false); });
  EXPECT_EQ(bad_cidr.code, 1);
  EXPECT_EQ(bad_cidr.err, "net-default: invalid CIDR: 300.0.0.1\n");
  EXPECT_EQ(read_prefs(), before);

  auto cleared = capture([] { return cmd_net_default({"bogus"}, {"x"}, {}, true); });
  EXPECT_EQ(cleared.code, 0);
  EXPECT_EQ(cleared.out, "default allowlist cleared \u2014 new tabs start unrestricted\n");
  // value() with an empty-array default passes whether clearing removed the key or wrote an empty
  // array.
  EXPECT_EQ(model::JsonValue::parse(read_prefs()).value("default_net_allow_domains", model::JsonValue::array()),
            model::JsonValue::array());
  EXPECT_EQ(model::JsonValue::parse(read_prefs()).value("default_net_allow_presets", model::JsonValue::array()),
            model::JsonValue::array());

  auto one_domain = capture([] { return cmd_net_default({}, {"example.com"}, {}, false); });
  EXPECT_EQ(one_domain.code, 0);
  auto none = capture([] { return cmd_net_default({}, {}, {}, false); });
  EXPECT_EQ(none.out, "default allowlist cleared \u2014 new tabs start unrestricted\n");
}

// A file that does not parse makes the command exit 1, print nothing on stdout, and leave the text
// untouched.
TEST_F(NetDefault, NeverOverwritesAnUnparsableUserFile) {
  write_prefs("{ this is not json");
  auto got = capture([] { return cmd_net_default({}, {"example.com"}, {}, false); });
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_TRUE(got.err.starts_with("net-default: refusing to overwrite ")) << got.err;
  EXPECT_EQ(read_prefs(), "{ this is not json");
}

}  // namespace
}  // namespace quorvane::cli
