// `add` and `tabs` against a fake daemon.
#include "cli/cmd_add_tabs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "capture.h"
#include "cli/new_tab.h"
#include "fake_daemon.h"
#include "fake_pace.h"

namespace quorvane::cli {
namespace {

using testing::ApiEnv;
using testing::capture;
using testing::FakeDaemon;
using testing::FakePace;
using testing::FakeReply;
using testing::FakeRequest;
using Words = std::vector<std::string>;

// Builds a tabs body with n entries: entry i has index i, id "id-i" and name "t". For n=2 that is
// [{"index":0,"id":"id-0",...},{"index":1,"id":"id-1",...}].
std::string n_tabs(int n) {
  std::string a = "[";
  for (int i = 0; i < n; ++i) {
    if (i) a += ",";
    a += "{\"index\":" + std::to_string(i) + ",\"id\":\"id-" + std::to_string(i) + "\",\"name\":\"t\"}";
  }
  return testing::tabs_body(a + "]");
}

// A daemon whose list has `start` tabs and grows by one after the POST, once
// `gets_before_growth` more list reads have passed.
struct GrowingDaemon {
  // The handler copies *this, so any state that must persist between requests and be set by the
  // test lives behind shared_ptr. The plain fields are fixed when handler() is called.
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  // Counts the list reads after a successful POST that still show the old count.
  std::shared_ptr<std::atomic<int>> gets_left = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> posted = std::make_shared<std::atomic<bool>>(false);
  int rename_status = 200;
  int post_status = 200;
  bool fail_first_get = false;
  std::shared_ptr<std::atomic<int>> gets = std::make_shared<std::atomic<int>>(0);

  // GET /tabs counts each read, and answers the first one with 500 if fail_first_get is set. The
  // post-decrement compares the old value. With gets_left=2, reads after the POST see 2 (no
  // growth), then 1 (no growth), then 0, and only this third read adds the tab. Any other POST is
  // a rename and gets rename_status; everything else gets 404.
  FakeDaemon::Handler handler() const {
    return [*this](const FakeRequest& r) {
      if (r.method == "GET" && r.target == "/tabs") {
        const int g = (*gets)++;
        if (fail_first_get && g == 0) return FakeReply{500, "{}"};
        if (*posted && (*gets_left)-- <= 0) {
          *posted = false;
          ++*count;
        }
        return FakeReply{200, n_tabs(*count)};
      }
      if (r.method == "POST" && r.target == "/tabs") {
        if (post_status == 200) *posted = true;
        return FakeReply{post_status, "{}"};
      }
      if (r.method == "POST") return FakeReply{rename_status, "{}"};
      return FakeReply{404, "{}"};
    };
  }
};

// Starting with 3 tabs and gets_left 2, the third poll shows four tabs, so the new index is 3.
// Without a name word no rename is sent. Five requests: list, post, three polls.
TEST(CmdAdd, CreatesWaitsAndPrintsTheNewIndex) {
  GrowingDaemon g;
  *g.count = 3;
  *g.gets_left = 2;
  FakeDaemon d(g.handler());
  ApiEnv env(d.url(), "tok");
  const Words w{"/tmp"};
  auto c = capture([&] { return cmd_add(w); });
  EXPECT_EQ(c.code, 0) << c.err;
  EXPECT_EQ(c.out, "created tab 3\n");
  const auto reqs = d.requests();
  ASSERT_EQ(reqs.size(), 5u);  // list, post, three polls
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/tabs");
  EXPECT_EQ(reqs[1].body, R"({"cwd":"/tmp"})");
  EXPECT_EQ(reqs[1].headers.at("content-type"), "application/json");
  for (const auto& r : reqs) EXPECT_EQ(r.target.find("rename"), std::string::npos);
}

// With gets_left 0, the first poll already shows index 1. The rename body escapes the quotes in
// the name, and the third word is ignored. ASSERT_GE is used because the exact number of polls is
// not what this test checks.
TEST(CmdAdd, RenamesTheNewTabByIndex) {
  GrowingDaemon g;
  *g.count = 1;
  FakeDaemon d(g.handler());
  ApiEnv env(d.url(), "tok");
  const Words w{"inherit", "build \"x\"", "ignored"};
  auto c = capture([&] { return cmd_add(w); });
  EXPECT_EQ(c.code, 0) << c.err;
  EXPECT_EQ(c.out, "created tab 1\n");
  const auto reqs = d.requests();
  ASSERT_GE(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].body, R"({"cwd":"inherit"})");
  EXPECT_EQ(reqs.back().target, "/tabs/1/rename");
  EXPECT_EQ(reqs.back().body, R"({"name":"build \"x\""})");
}

// The failed first read makes the baseline empty. The next read already shows two tabs, which
// counts as growth, so its last entry, index 1, is taken. That makes three requests: list, post,
// one poll.
TEST(CmdAdd, FirstListFailingCountsAsEmpty) {
  GrowingDaemon g;
  *g.count = 2;  // the list already holds two tabs: the first read fails
  *g.gets_left = 5;
  g.fail_first_get = true;
  FakeDaemon d(g.handler());
  ApiEnv env(d.url(), "tok");
  const Words w{"/tmp"};
  auto c = capture([&] { return cmd_add(w); });
  EXPECT_EQ(c.code, 0) << c.err;
  // The first non-empty list ends the poll: its last tab counts as new.
  EXPECT_EQ(c.out, "created tab 1\n");
  EXPECT_EQ(d.requests().size(), 3u);
}

// No case writes anything to stdout, so "created tab" is printed only once creation and any rename
// have both succeeded. An empty name "" still triggers a rename of tab 0. A refused POST names
// "POST /tabs" twice in its message.
TEST(CmdAdd, Failures) {
  struct Case {
    const char* label;
    int post_status;
    int rename_status;
    Words words;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no words", 200, 200, {}, 2, "usage: quorvane-headless add <path> [name]\n"},
      {"post refused", 500, 200, {"/x"}, 1, "add: POST /tabs: POST /tabs: http status: 500\n"},
      {"rename refused", 200, 400, {"/x", ""}, 1, "add: rename failed: POST /tabs/0/rename: http status: 400\n"},
  };
  for (const auto& k : cases) {
    GrowingDaemon g;
    g.post_status = k.post_status;
    g.rename_status = k.rename_status;
    FakeDaemon d(g.handler());
    ApiEnv env(d.url(), "tok");
    auto c = capture([&] { return cmd_add(k.words); });
    EXPECT_EQ(c.code, k.code) << k.label;
    EXPECT_EQ(c.out, "") << k.label;
    EXPECT_EQ(c.err, k.err) << k.label;
  }
}

// A daemon that names no id in its answer gets the list's growth rule with
// its short wait; one that names the id is waited for as long as a creation
// may take. Either way the message names the wait.
TEST(CmdAdd, GivesUpOnceTheWaitHasPassed) {
  // The list stays at two tabs while the POST answers 202. FakePace adds up the requested sleeps
  // instead of sleeping, so slept() equals the whole wait: 2 s when the answer names no id,
  // kNewTabWait (15 s per the message) when it names one.
  const struct {
    const char* answer;
    std::chrono::milliseconds wait;
    const char* err;
  } cases[] = {
      {"{}", std::chrono::seconds(2), "add: tab did not appear within 2 s (creation queued?)\n"},
      {R"({"queued":"new","id":"mine"})", kNewTabWait, "add: tab did not appear within 15 s (creation queued?)\n"},
  };
  for (const auto& k : cases) {
    FakeDaemon d([&k](const FakeRequest& r) {
      if (r.method == "GET") return FakeReply{200, n_tabs(2)};
      return FakeReply{202, k.answer};
    });
    ApiEnv env(d.url(), "tok");
    const Words w{"/tmp", "name"};
    FakePace p;
    auto c = capture([&] { return cmd_add(w, p.pace()); });
    EXPECT_EQ(c.code, 1) << k.answer;
    EXPECT_EQ(c.err, k.err) << k.answer;
    EXPECT_EQ(p.slept(), k.wait) << k.answer;
    for (const auto& r : d.requests()) EXPECT_EQ(r.target.find("rename"), std::string::npos);
  }
}

// Another client's tab is listed first, the creation's own a few reads
// later. An answer that names the new tab's id is followed whatever the list
// grew by; one that names none leaves the list's growth to go by.
TEST(CmdAdd, ActsOnTheTabItsAnswerNamed) {
  // The list gains "other" right after the POST and "mine" only on the fourth read after it (g >=
  // 3). A string id "mine", in either key order, waits for index 2. No id, a numeric id, or a body
  // that is not JSON takes the first growth, index 1. The rename goes to whichever index was
  // chosen.
  const struct {
    const char* answer;
    std::uint64_t index;
  } cases[] = {
      {R"({"queued":"new","id":"mine"})", 2},
      {R"({"id":"mine","queued":"new"})", 2},
      {R"({"queued":"new"})", 1},
      {R"({"queued":"new","id":7})", 1},
      {"not json", 1},
  };
  for (const auto& k : cases) {
    // -1 means the POST has not happened yet, so reads before it list only "first".
    auto gets_after_post = std::make_shared<std::atomic<int>>(-1);
    FakeDaemon d([&k, gets_after_post](const FakeRequest& r) {
      if (r.method == "POST" && r.target == "/tabs") {
        *gets_after_post = 0;
        return FakeReply{200, k.answer};
      }
      if (r.method == "POST") return FakeReply{200, "{}"};
      const int g = *gets_after_post < 0 ? -1 : (*gets_after_post)++;
      std::string tabs = R"([{"index":0,"id":"first","name":"Terminal 0"})";
      if (g >= 0) tabs += R"(,{"index":1,"id":"other","name":"Terminal 1"})";
      if (g >= 3) tabs += R"(,{"index":2,"id":"mine","name":"Terminal 2"})";
      return FakeReply{200, testing::tabs_body(tabs + "]")};
    });
    ApiEnv env(d.url(), "tok");
    const Words w{"/srv", "mine1"};
    FakePace p;
    auto c = capture([&] { return cmd_add(w, p.pace()); });
    EXPECT_EQ(c.code, 0) << k.answer << c.err;
    EXPECT_EQ(c.out, "created tab " + std::to_string(k.index) + "\n") << k.answer;
    const auto reqs = d.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().target, "/tabs/" + std::to_string(k.index) + "/rename") << k.answer;
  }
}

// A creation the daemon dropped: the tab its answer named never comes. The
// tab another client made meanwhile is never taken for it.
TEST(CmdAdd, ADroppedCreationFailsAfterTheWait) {
  // After the POST the list grows by a tab with id "id-1". The answer named "mine", so the full
  // kNewTabWait passes and the command fails without renaming.
  auto posted = std::make_shared<std::atomic<bool>>(false);
  FakeDaemon d([posted](const FakeRequest& r) {
    if (r.method == "POST" && r.target == "/tabs") {
      *posted = true;
      return FakeReply{200, R"({"queued":"new","id":"mine"})"};
    }
    if (r.method == "POST") return FakeReply{200, "{}"};
    return FakeReply{200, n_tabs(*posted ? 2 : 1)};
  });
  ApiEnv env(d.url(), "tok");
  const Words w{"/srv", "mine1"};
  FakePace p;
  auto c = capture([&] { return cmd_add(w, p.pace()); });
  EXPECT_EQ(c.code, 1);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "add: tab did not appear within 15 s (creation queued?)\n");
  EXPECT_EQ(p.slept(), kNewTabWait);
  for (const auto& r : d.requests()) EXPECT_EQ(r.target.find("rename"), std::string::npos);
}

// The entry that appears after the POST has index -1. It fails on the first poll with the
// short-wait message, after three requests: list, post, one poll.
TEST(CmdAdd, NewLastEntryWithoutIndexFailsAtOnce) {
  auto posted = std::make_shared<std::atomic<bool>>(false);
  FakeDaemon d([posted](const FakeRequest& r) {
    if (r.method == "POST") {
      *posted = true;
      return FakeReply{200, "{}"};
    }
    return FakeReply{200, *posted ? testing::tabs_body(R"([{"index":0},{"index":-1}])")
                                  : testing::tabs_body(R"([{"index":0}])")};
  });
  ApiEnv env(d.url(), "tok");
  const Words w{"/tmp"};
  auto c = capture([&] { return cmd_add(w); });
  EXPECT_EQ(c.code, 1);
  EXPECT_EQ(c.err, "add: tab did not appear within 2 s (creation queued?)\n");
  EXPECT_EQ(d.requests().size(), 3u);
}

// Expected layout: * marks the active tab, and a missing id or name shows as "?". An entry with no
// index prints 0. The eye and count appear only for viewers above 0. Schedule-locked rows get a
// second line with the rule and [tz], shown as "?" when missing. An unknown lock_reason prints
// just "locked". Index 100 is wider than its column and shifts only its own row.
TEST(FormatTabTable, LayoutOfRows) {
  auto tabs = tab_list_from_body(testing::tabs_body(R"([
    {"index":0,"id":"3f2a0c4e-1111-4222-8333-444455556666","name":"shell","active":true},
    {"index":1,"id":"id-1","name":"büld","locked":true,"lock_reason":"manual","viewers":3},
    {"index":2,"id":"id-2","name":"night","locked":true,"lock_reason":"schedule",
     "schedule_rule":"Mo-Fr 09:00-17:00","schedule_tz":"Europe/Berlin","viewers":0},
    {"index":13,"locked":true,"lock_reason":"schedule"},
    {"locked":true,"lock_reason":"other"},
    {"index":100,"id":"ünïcödé","name":"wide","locked":false}
  ])"));
  ASSERT_TRUE(tabs.ok());
  const std::string want =
      "IDX  ID                                    STATUS                  NAME\n"
      "* 0  3f2a0c4e-1111-4222-8333-444455556666  open                    shell\n"
      "  1  id-1                                  locked (manual)         büld  \U0001F441 3\n"
      "  2  id-2                                  locked (schedule)       night\n"
      "       \u2514\u2500 Mo-Fr 09:00-17:00  [Europe/Berlin]\n"
      " 13  ?                                     locked (schedule)       ?\n"
      "       \u2514\u2500 ?  [?]\n"
      "  0  ?                                     locked                  ?\n"
      " 100  ünïcödé                               open                    wide\n";
  EXPECT_EQ(format_tab_table(*tabs), want);
}

// One daemon serves every case, with its body swapped through the shared string. "{}" without a
// tab list counts as no tabs. Extra words are ignored. --json pretty-prints with keys in sorted
// order (index before name, input before output), whatever order the daemon sent.
TEST(CmdTabs, JsonAndEmptyForms) {
  auto body = std::make_shared<std::string>(testing::tabs_body("[]"));
  FakeDaemon d([body](const FakeRequest&) { return FakeReply{200, *body}; });
  ApiEnv env(d.url(), "tok");
  struct Case {
    std::string body;
    Words words;
    std::string out;
  };
  const std::vector<Case> cases = {
      {testing::tabs_body("[]"), {}, "no tabs\n"},
      {"{}", {"foo"}, "no tabs\n"},
      {testing::tabs_body("[]"), {"--json"}, "[]\n"},
      {testing::tabs_body(R"([{"name":"a","index":0,"tokens":{"output":2,"input":1}}])"),
       {"--json", "extra", "words"},
       "[\n  {\n    \"index\": 0,\n    \"name\": \"a\",\n    \"tokens\": {\n      \"input\": 1,\n"
       "      \"output\": 2\n    }\n  }\n]\n"},
      {testing::tabs_body(R"([{"index":0,"id":"a","name":"n"}])"), {"foo"},
       "IDX  ID                                    STATUS                  NAME\n"
       "  0  a                                     open                    n\n"},
  };
  for (const auto& k : cases) {
    *body = k.body;
    auto c = capture([&] { return cmd_tabs(k.words); });
    EXPECT_EQ(c.code, 0) << c.err;
    EXPECT_EQ(c.out, k.out);
  }
}

// A 401 on the list read ends with code 1 and the status in the message.
TEST(CmdTabs, ListReadFailure) {
  FakeDaemon d([](const FakeRequest&) { return FakeReply{401, "{}"}; });
  ApiEnv env(d.url(), "tok");
  auto c = capture([&] { return cmd_tabs({}); });
  EXPECT_EQ(c.code, 1);
  EXPECT_EQ(c.err, "tabs: GET /tabs: http status: 401\n");
}

}  // namespace
}  // namespace quorvane::cli
