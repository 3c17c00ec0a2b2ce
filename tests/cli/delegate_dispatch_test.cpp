/*
 * Tests the dispatch subcommand from the command line to the daemon. The tests cover argument
 * parsing, Unicode lowering and tab-name matching, typing a prompt into an existing tab, and
 * creating a new tab that is then named, launched, watched and reported. Each network test starts
 * a FakeDaemon whose handler lambda scripts the replies and records every request. ApiEnv points
 * the client at that daemon, and FakePace makes all sleeps advance a fake clock instantly. capture
 * runs dispatch and returns its exit code together with everything written to stdout and stderr,
 * which the tests compare exactly.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "capture.h"
#include "cli/delegate_dispatch.h"
#include "cli/new_tab.h"
#include "fake_daemon.h"
#include "fake_pace.h"
#include "model/json_record.h"

namespace quorvane::cli::delegate {
namespace {

using testing::ApiEnv;
using testing::capture;
using testing::FakeDaemon;
using testing::FakeReply;
using testing::FakeRequest;

using testing::FakePace;

// Table of command lines. code is the exit code parse_dispatch_args returns instead of options,
// and err is the exact stderr text. Help text goes to stderr with code 0. "--bogus --help" fails
// on the unknown word before help is honoured. "--new p --to" with no value still parses.
TEST(DispatchArgs, Cases) {
  const struct {
    std::vector<std::string> words;
    int code;  // -1: parsed
    std::string err;
  } cases[] = {
      {{}, 2, std::string(kExactlyOne)},
      {{"--to", "a", "--new", "p"}, 2, std::string(kExactlyOne)},
      {{"p"}, 2, std::string(kExactlyOne)},
      {{"--new"}, 2, std::string(kNeedsPrompt)},
      {{"--new", "p", "q"}, 2, "dispatch: unexpected argument: q\n"},
      {{"--new", "-x"}, 2, "dispatch: unexpected argument: -x\n"},
      {{"--new", "--prompt", "a", "b"}, 2, "dispatch: unexpected argument: b\n"},
      {{"--bogus", "--help"}, 2, "dispatch: unexpected argument: --bogus\n"},
      {{"--new", "--help"}, 0, std::string(kHelp)},
      {{"-h"}, 0, std::string(kHelp)},
      {{"--new", "p", "--to"}, -1, ""},
      {{"--new", "p", "--prompt"}, 2, std::string(kNeedsPrompt)},
  };
  for (const auto& c : cases) {
    // Prints the word list so that a failing row can be identified.
    SCOPED_TRACE(::testing::PrintToString(c.words));
    std::variant<DispatchOptions, int> r;
    // The lambda's return value only satisfies capture; the parse result is kept in r, and capture
    // is used for the streams written during parsing.
    const auto out = capture([&] {
      r = parse_dispatch_args(c.words);
      return 0;
    });
    // Index 1 of the variant is the exit code. A successful parse becomes -1 so that it compares
    // with the table's marker.
    EXPECT_EQ(r.index() == 1 ? std::get<int>(r) : -1, c.code);
    EXPECT_EQ(out.err, c.err);
  }
  // Neither "--quiet abc" nor the bare trailing "--quiet" supplies a number, yet quiet is expected
  // to be 8. "+5" reads as 5, and --no-submit clears submit.
  const std::vector<std::string> words = {"--to", "w", "--quiet", "abc", "--timeout", "+5", "--no-submit",
                                          "--cmd", "claude -p", "--cwd", "/x", "do it", "--quiet"};
  const auto o = std::get<DispatchOptions>(parse_dispatch_args(words));
  EXPECT_EQ(o.to, "w");
  EXPECT_EQ(o.quiet, 8u);
  EXPECT_EQ(o.timeout, 5u);
  EXPECT_FALSE(o.submit);
  EXPECT_EQ(o.cmd, "claude -p");
  EXPECT_EQ(o.prompt, "do it");
}

TEST(DispatchText, QuotingAndLowering) {
  // Lowering handles non-ASCII letters: Ä→ä, Ö→ö, Σ→σ.
  EXPECT_EQ(lower_text("Build-ÄÖ Σ"), "build-äö σ");
  // Each maximal ill-formed subpart becomes one U+FFFD.
  EXPECT_EQ(lower_text("A\xC3(\xE2\x82Z\xE0\x80\xFF"),
            "a\xEF\xBF\xBD(\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // The middle tab's name is a number, not a string, so matching must step over it.
  std::vector<model::JsonValue> tabs = {*model::parse_json_value(R"({"name":"Build-Server"})"),
                                        *model::parse_json_value(R"({"name":5})"),
                                        *model::parse_json_value(R"({"name":"build-client"})")};
  // pos is an in/out cursor: each call resumes after the last hit. "build" matches "Build-Server"
  // and "build-client" regardless of case, giving tabs[0], then tabs[2], then nullptr.
  std::size_t pos = 0;
  EXPECT_EQ(find_named_value(tabs, pos, "build"), &tabs[0]);
  EXPECT_EQ(find_named_value(tabs, pos, "build"), &tabs[2]);
  EXPECT_EQ(find_named_value(tabs, pos, "build"), nullptr);
  pos = 0;
  // An empty key matches tabs[0].
  EXPECT_EQ(find_named_value(tabs, pos, ""), &tabs[0]);
}

// Two names contain "build", two tabs are named exactly "w", and the last tab has no id.
const char* kTabs =
    R"([{"index":0,"id":"u1","name":"Build-Server"},{"index":1,"id":"u2","name":"build-client"},)"
    R"({"index":2,"id":"w1","name":"w"},{"index":3,"id":"w2","name":"w"},{"index":4,"name":"noid-x"}])";

TEST(DispatchTo, ResolvesTypesAndSubmitsOnceSettled) {
  std::atomic<int> reads{0};
  // Tab listings come from /tabs. Every other GET is a screen read whose text changes on the first
  // three reads and then stays "screen 2". POSTs get an empty object.
  FakeDaemon d([&](const FakeRequest& r) {
    if (r.target == "/tabs") return FakeReply{200, testing::tabs_body(kTabs)};
    // min(reads++, 2) yields 0, 1, 2, 2, … so the screen settles after the third read.
    if (r.method == "GET") return FakeReply{200, "screen " + std::to_string(std::min(reads++, 2))};
    return FakeReply{200, "{}"};
  });
  ApiEnv env(d.url(), "tok");
  // "build" partly matches two tabs and is refused. "NOID" matches noid-x case-insensitively but
  // fails for lack of an id. "w" names two tabs exactly, yet dispatch goes to the first, w1.
  const struct {
    std::string key;
    int code;
    std::string out, err;
  } cases[] = {
      {"build", 1, "", "dispatch: build matches multiple tabs \u2014 use a uuid or index\n"},
      {"nothing", 1, "", "dispatch: no tab matches nothing\n"},
      {"NOID", 1, "", "dispatch: tab missing id\n"},
      {"w", 0, "\u2192 dispatched to tab w1\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // A fresh fake clock per case, so each case's waits start from zero.
    FakePace p;
    DispatchOptions o;
    o.to = c.key;
    o.prompt = "fix it";
    const auto r = capture([&] { return dispatch(o, p.pace()); });
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // Only the "w" case should reach the input endpoint; the failing cases post nothing.
  std::vector<FakeRequest> posts;
  for (const auto& q : d.requests()) {
    if (q.method == "POST") posts.push_back(q);
  }
  // The prompt goes as raw octet-stream, then a lone carriage return is posted separately to
  // submit it.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].target, "/tabs/by-id/w1/input");
  EXPECT_EQ(posts[0].body, "fix it");
  EXPECT_EQ(posts[0].headers.at("content-type"), "application/octet-stream");
  EXPECT_EQ(posts[1].body, "\r");
  // Baseline at 400 ms, changes at 480 and 560 ms, still through 880 ms.
  EXPECT_EQ(reads.load(), 7);
}

TEST(DispatchNew, CreatesNamesLaunchesAndReports) {
  std::atomic<bool> created{false};
  std::atomic<int> reads{0};
  std::atomic<bool> moving{false};
  // The tab list gains tab n at index 1 once anything other than a GET hits /tabs, which is the
  // create request. Screen reads return "it's done" until moving is set, and a rising counter
  // after that.
  FakeDaemon d([&](const FakeRequest& r) {
    if (r.method == "GET" && r.target == "/tabs") {
      return FakeReply{200, testing::tabs_body(created ? R"([{"index":0,"id":"a","name":"x"},{"index":1,"id":"n","name":"y"}])"
                                                       : R"([{"index":0,"id":"a","name":"x"}])")};
    }
    if (r.target == "/tabs") created = true;
    if (r.method == "GET") return FakeReply{200, moving ? "tick " + std::to_string(reads++) : "it's done"};
    return FakeReply{200, "{}"};
  });
  ApiEnv env(d.url(), "tok");
  // The prompt contains an apostrophe so that shell quoting is exercised. --quiet 0 lets the first
  // stable read count as idle.
  const std::vector<std::string> words = {"--new", "--name", "worker", "--cmd", "echo", "--cwd", "/srv/app",
                                          "it's done", "--wait", "--quiet", "0", "--no-submit"};
  FakePace p;
  auto r = capture([&] { return dispatch(std::get<DispatchOptions>(parse_dispatch_args(words)), p.pace()); });
  EXPECT_EQ(r.code, 0) << r.err;
  // Expected order: created, launched (prompt single-quoted, with ' written as '\''), waiting,
  // then the report framed around the screen text.
  EXPECT_EQ(r.out,
            "\u2713 created tab n\n"
            "\u2192 launched: echo 'it'\\''s done'\n"
            "\u23f3 waiting for tab n to go idle (quiet 0s, timeout 300s)\u2026\n"
            "\n===== report from tab n =====\nit's done\n===== end report =====\n");
  std::vector<std::string> posts;
  for (const auto& q : d.requests()) {
    if (q.method == "POST") posts.push_back(q.target + " " + q.body);
  }
  // Create carries the cwd, rename addresses the tab by its index from the listing, and input
  // addresses it by id. The launch line ends in \r despite --no-submit.
  EXPECT_EQ(posts, (std::vector<std::string>{"/tabs {\"cwd\":\"/srv/app\"}", "/tabs/1/rename {\"name\":\"worker\"}",
                                             "/tabs/by-id/n/input echo 'it'\\''s done'\r"}));

  // Output that never settles times out.
  created = false;
  // From now on every screen read differs, so the output never settles; created is reset so the
  // listing again starts without tab n.
  moving = true;
  FakePace q;
  r = capture([&] {
    // With --timeout 0 the wait gives up at once. The report is marked TIMEOUT and holds the
    // second read, "tick 1".
    return dispatch(std::get<DispatchOptions>(parse_dispatch_args(
                        std::vector<std::string>{"--new", "p", "--wait", "--timeout", "0"})),
                    q.pace());
  });
  // A timed-out wait exits with 1 even though the report is still printed.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("===== report from tab n (TIMEOUT) =====\ntick 1\n===== end report =====\n"), std::string::npos)
      << r.out;
}

// Another client's tab is listed first, the creation's own a few reads
// later. An answer that names the new tab's id is followed whatever the list
// grew by: named, typed into and reported. One that names none leaves the
// list's growth to go by.
TEST(DispatchNew, ActsOnTheTabItsAnswerNamed) {
  // answer is the body returned to the create POST; id and index are the tab expected to be
  // renamed and typed into. An empty id or malformed JSON behaves like no id at all.
  const struct {
    const char* answer;
    std::string id;
    std::uint64_t index;
  } cases[] = {
      {R"({"queued":"new","id":"mine"})", "mine", 2},
      {R"({"queued":"new"})", "other", 1},
      {R"({"queued":"new","id":""})", "other", 1},
      {"{", "other", 1},
  };
  for (const auto& k : cases) {
    // Stays -1 until the create POST, then counts /tabs listings served after it.
    std::atomic<int> gets_after_post{-1};
    FakeDaemon d([&](const FakeRequest& r) {
      if (r.method == "POST" && r.target == "/tabs") {
        gets_after_post = 0;
        return FakeReply{200, k.answer};
      }
      if (r.method != "GET" || r.target != "/tabs") return FakeReply{200, "{}"};
      // From the first listing after the POST, "other" is present. "mine" appears only from the
      // fourth (g >= 3), so following the answer's id requires polling past three listings.
      const int g = gets_after_post < 0 ? -1 : gets_after_post++;
      std::string tabs = R"([{"index":0,"id":"first","name":"Terminal 0"})";
      if (g >= 0) tabs += R"(,{"index":1,"id":"other","name":"Terminal 1"})";
      if (g >= 3) tabs += R"(,{"index":2,"id":"mine","name":"Terminal 2"})";
      return FakeReply{200, testing::tabs_body(tabs + "]")};
    });
    ApiEnv env(d.url(), "tok");
    FakePace p;
    auto r = capture([&] {
      return dispatch(std::get<DispatchOptions>(parse_dispatch_args(
                          std::vector<std::string>{"--new", "--name", "d1", "--cmd", "echo", "go"})),
                      p.pace());
    });
    EXPECT_EQ(r.code, 0) << k.answer << r.err;
    // No --wait, so output ends after the launch line.
    EXPECT_EQ(r.out, "\u2713 created tab " + k.id + "\n\u2192 launched: echo 'go'\n") << k.answer;
    std::vector<std::string> posts;
    for (const auto& q : d.requests()) {
      // The create POST itself is excluded; what remains shows which tab was renamed and typed
      // into.
      if (q.method == "POST" && q.target != "/tabs") posts.push_back(q.target);
    }
    EXPECT_EQ(posts, (std::vector<std::string>{"/tabs/" + std::to_string(k.index) + "/rename",
                                               "/tabs/by-id/" + k.id + "/input"}))
        << k.answer;
  }
}

// A creation the daemon dropped: the tab its answer named never comes, and
// the tab another client made meanwhile is neither named nor typed into.
TEST(DispatchNew, ADroppedCreationFailsAfterTheWait) {
  // The answer names "mine", which never appears, while "other" appears once the POST is seen.
  std::atomic<bool> posted{false};
  FakeDaemon d([&](const FakeRequest& r) {
    if (r.method == "POST" && r.target == "/tabs") {
      posted = true;
      return FakeReply{200, R"({"queued":"new","id":"mine"})"};
    }
    if (r.method != "GET" || r.target != "/tabs") return FakeReply{200, "{}"};
    return FakeReply{200, testing::tabs_body(posted ? R"([{"index":0,"id":"first"},{"index":1,"id":"other"}])"
                                                    : R"([{"index":0,"id":"first"}])")};
  });
  ApiEnv env(d.url(), "tok");
  FakePace p;
  auto r = capture([&] {
    return dispatch(std::get<DispatchOptions>(
                        parse_dispatch_args(std::vector<std::string>{"--new", "--name", "d1", "go"})),
                    p.pace());
  });
  // Nothing reaches stdout; the failure is reported only on stderr after the wait.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "dispatch: new tab did not appear within 15s\n");
  // The fake clock shows the full new-tab wait was spent before giving up.
  EXPECT_GE(p.slept(), kNewTabWait);
  // Every POST is the creation: "other" is never renamed or typed into.
  for (const auto& q : d.requests()) {
    if (q.method == "POST") {
      EXPECT_EQ(q.target, "/tabs");
    }
  }
}

}  // namespace
}  // namespace quorvane::cli::delegate
