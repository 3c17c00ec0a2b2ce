/*
 * Tests the peer-tab helpers and commands. Pure helpers are checked with case tables: reading a
 * tab record from JSON, resolving a key to one tab, formatting a peer line, trimming output for
 * peek, and naming a handoff target. The peek, peers and handoff commands run against a FakeDaemon
 * that ApiEnv points the client at. capture() collects each command's exit code, stdout and
 * stderr. The handoff cases use a real temporary directory whose "w" subdirectory is tab 0's cwd,
 * so the inbox and every planted link stay inside the test's own tree.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../lib/lib_test_support.h"
#include "capture.h"
#include "cli/board_peers_peek_handoff.h"
#include "cli/client_handlers.h"
#include "fake_daemon.h"
#include "model/json_record.h"

namespace quorvane::cli {

// Lets gtest print a TabView as "[index] name" in failure messages; it sits in TabView's namespace
// so argument-dependent lookup finds it.
void PrintTo(const TabView& t, std::ostream* os) { *os << "[" << t.index << "] " << t.name; }

namespace {

namespace fs = std::filesystem;
using testing::ApiEnv;
using testing::capture;
using testing::FakeDaemon;
using testing::FakeReply;
using testing::FakeRequest;

// Only index, id and name are set; every other field keeps its default, so locked is false and
// cwd, agent_state and context are empty.
TabView view(std::uint64_t index, std::string id, std::string name) {
  TabView t;
  t.index = index;
  t.id = std::move(id);
  t.name = std::move(name);
  return t;
}

// An empty object is accepted and unknown keys are ignored. cwd and agent_state may be null, but
// index, id and locked may not. index must be a non-negative integer, so -1 and 1.5 fail. A string
// field given a number fails, and a top-level array is rejected.
TEST(TabViewRead, Cases) {
  const struct {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({})", true},
      {R"({"index":3,"id":"u","name":"w","cwd":null,"agent_state":null,"locked":true,"extra":[1]})", true},
      {R"({"index":null})", false},
      {R"({"index":-1})", false},
      {R"({"index":1.5})", false},
      {R"({"name":7})", false},
      {R"({"id":null})", false},
      {R"({"locked":null})", false},
      {R"({"context":5})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The parse result is dereferenced unchecked; every case string is valid JSON, so only
    // tab_view_from_value decides ok().
    EXPECT_EQ(tab_view_from_value(*model::parse_json_value(c.json)).ok(), c.ok);
  }
  // A full record, to check that the optional string fields and the lock flag are carried into the
  // view.
  const auto t = tab_view_from_value(*model::parse_json_value(
      R"({"index":3,"id":"u","name":"w","cwd":"/p","agent_kind":"claude","context":"c","locked":true})"));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->index, 3u);
  EXPECT_EQ(t->cwd, "/p");
  EXPECT_EQ(t->agent_kind, "claude");
  EXPECT_TRUE(t->locked);
}

// A name match wins over an index: "2" finds the tab named "2" at index 0, not "x" at index 2. A
// leading "+" forces an index, so "+4" gives w@4. An id matches by itself. Two tabs with one name
// give an error that lists their indexes, and "9" or "--foo" match nothing.
TEST(PeerTabs, ResolveAndFormat) {
  const std::vector<TabView> tabs = {view(0, "id-0", "2"), view(1, "id-1", "w"), view(2, "id-2", "x"),
                                     view(4, "id-4", "w")};
  const struct {
    std::string key;
    std::string result;  // name@index or the error
  } cases[] = {
      {"2", "2@0"},     {"x", "x@2"},  {"+4", "w@4"},          {"id-1", "w@1"},
      {"w", "2 tabs named w (indexes 1, 4); address by index"}, {"--foo", "no tab matches --foo"},
      {"9", "no tab matches 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto r = resolve_peer_tab(tabs, c.key);
    // Both outcomes are folded into one string so one table holds the successes and the error
    // messages.
    EXPECT_EQ(r.ok() ? r->name + "@" + std::to_string(r->index) : r.error().message, c.result);
  }
  // The line is "[index] name", a lock glyph only when locked, then " · state" where an empty
  // state shows as "idle", then " · cwd", and " — context" only when the context is non-empty.
  TabView t = view(2, "u", "worker");
  t.locked = true;
  t.cwd = "/home/u/p";
  t.context = "fixing tests";
  EXPECT_EQ(format_peer_line(t), "[2] worker \U0001F512 \u00b7 idle \u00b7 /home/u/p \u2014 fixing tests");
  t.locked = false;
  t.agent_state = "waiting";
  t.context = "";
  EXPECT_EQ(format_peer_line(t), "[2] worker \u00b7 waiting \u00b7 /home/u/p");
  t.agent_state = "";
  EXPECT_EQ(format_peer_line(t), "[2] worker \u00b7 idle \u00b7 /home/u/p");
}

// peek_render drops trailing empty lines, then keeps the last `lines` lines, with no trailing
// newline. "a\nb\nc\n\n\n" with 2 gives "b\nc". A lines value of 0 gives "". Only a CR followed by
// LF is folded, so "a\r\nb\r" keeps its final CR as "a\nb\r".
TEST(PeekRender, Cases) {
  const struct {
    std::string text;
    std::uint64_t lines;
    std::string out;
  } cases[] = {
      {"a\nb\nc\n\n\n", 2, "b\nc"}, {"a\nb\n", 0, ""},        {"a\r\nb\r\nc\n", 5, "a\nb\nc"},
      {"a\r\nb\r", 5, "a\nb\r"},     {"", 3, ""},              {"only", 1, "only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(peek_render(c.text, c.lines), c.out);
  }
}

// The target is <workdir>/inbox/<last name of the source>. A trailing "/" or "/." is ignored, so
// "a/b/" and "a/b/." both give b. A source whose last component is "/", "." or ".." has no file
// name and is refused with that message.
TEST(Handoff, TargetNames) {
  const struct {
    std::string source;
    std::string result;
  } cases[] = {
      {"notes.txt", "/w/inbox/notes.txt"}, {"a/b/", "/w/inbox/b"}, {"a/b/.", "/w/inbox/b"},
      {"/", "/ has no file name"},         {"..", ".. has no file name"}, {"a/..", "a/.. has no file name"},
      {".", ". has no file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const auto r = handoff_target_name("/w", c.source);
    EXPECT_EQ(r.ok() ? r->string() : r.error().message, c.result);
  }
}

// Tab 0 "shell" has id "a/b", so requests by id must encode the slash, and its cwd is <temp>/w.
// Tab 1 "agent" has an agent kind, the state "thinking" and a cwd that does not exist.
class PeerCommands : public ::testing::Test {
 protected:
  // The temporary path is spliced into the JSON unescaped, which holds only while it has no quote
  // or backslash.
  std::string tabs_json() const {
    return R"([{"index":0,"id":"a/b","name":"shell","cwd":")" + dir_.path().string() +
           R"(/w"},{"index":1,"id":"u1","name":"agent","cwd":"/nowhere","agent_kind":"claude","agent_state":"thinking"}])";
  }
  lib::testing::TempDir dir_;
};

TEST_F(PeerCommands, PeekAndPeers) {
  // Every target other than /tabs gets the same screen bytes, so any output fetch sees the text
  // with control sequences.
  FakeDaemon d([&](const FakeRequest& r) {
    if (r.target == "/tabs") return FakeReply{200, testing::tabs_body(tabs_json())};
    // A remote program's 8-bit controls come through as C1 characters.
    return FakeReply{200, "one\n\x1b[31mred\x1b[0m\xc2\x9b" "2J\xc2\x9d" "0;t\xc2\x9c\ntwo\n"};
  });
  // While env lives, the commands under test reach this fake daemon with the token "tok".
  ApiEnv env(d.url(), "tok");
  // Usage errors exit 2. "-1" is not a number for --lines, while "+2" is accepted as 2. An unknown
  // dashed word is taken as the tab key, not rejected as an option, so it ends with "no tab
  // matches". Without --raw, the control sequences are stripped and the last two lines are kept,
  // with one newline added by the command. With --raw, the bytes pass through unchanged.
  const struct {
    std::vector<std::string> words;
    int code;
    std::string out, err;
  } cases[] = {
      {{}, 2, "", std::string(kPeekUsage)},
      {{"--raw"}, 2, "", std::string(kPeekUsage)},
      {{"shell", "--lines"}, 2, "", std::string(kPeekLinesNeedsValue)},
      {{"--lines", "-1", "shell"}, 2, "", std::string(kPeekLinesNotNumber)},
      {{"--foo", "shell"}, 1, "", "peek: no tab matches --foo\n"},
      {{"shell", "--lines", "2"}, 0, "red\ntwo\n", ""},
      {{"0", "--raw", "--lines", "+2"}, 0, "\x1b[31mred\x1b[0m\xc2\x9b" "2J\xc2\x9d" "0;t\xc2\x9c\ntwo\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const auto r = capture([&] { return parse_peek_args(c.words); });
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // The last peek named tab 0 by index, yet the fetch goes by the tab's id with its slash
  // percent-encoded.
  EXPECT_EQ(d.requests().back().target, "/tabs/by-id/a%2Fb/output");

  // Without the flag, only tabs with an agent kind are listed; with it, every tab is listed, in
  // list order.
  auto r = capture([] { return cmd_peers(false); });
  EXPECT_EQ(r.out, "[1] agent \u00b7 thinking \u00b7 /nowhere\n");
  r = capture([] { return cmd_peers(true); });
  EXPECT_EQ(r.out, "[0] shell \u00b7 idle \u00b7 " + dir_.path().string() + "/w\n[1] agent \u00b7 thinking \u00b7 /nowhere\n");

  // One tab with no agent kind, and every output fetch answered with 404.
  d.set_handler([](const FakeRequest& q) {
    if (q.target == "/tabs") return FakeReply{200, testing::tabs_body(R"([{"index":0,"name":"x"}])")};
    return FakeReply{404, "{}"};
  });
  // With no agent tabs, peers prints the fixed no-agent-tabs message instead of an empty list.
  EXPECT_EQ(capture([] { return cmd_peers(false); }).out, std::string(kNoClaudeTabs));
  r = capture([] { return parse_peek_args(std::vector<std::string>{"x"}); });
  // A non-2xx output fetch is reported with the tab key and the HTTP status.
  EXPECT_EQ(r.err, "peek: read x: http status: 404\n");
  // One record with a null index makes the whole listing fail with exit 1, and the message names
  // the field.
  d.set_handler([](const FakeRequest&) { return FakeReply{200, testing::tabs_body(R"([{"index":null}])")}; });
  r = capture([] { return cmd_peers(true); });
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "peers: parse tab: invalid type for `index`\n");
}

// Handoff copies a file byte for byte into the chosen tab's <cwd>/inbox, keeping its mode, and
// reports "handed <source> → <target> (<tab name>)".
TEST_F(PeerCommands, HandoffCopiesIntoTheInboxAndRefusesLinks) {
  FakeDaemon d([&](const FakeRequest&) { return FakeReply{200, testing::tabs_body(tabs_json())}; });
  ApiEnv env(d.url(), "tok");
  const fs::path src = dir_.path() / "n.txt";
  // The 0xff byte is not valid UTF-8, so the content comparison checks a binary-exact copy; mode
  // 0640 is set so the permission check has a non-default value.
  std::ofstream(src, std::ios::binary) << "bytes\n\xff";
  ::chmod(src.c_str(), 0640);
  const fs::path target = dir_.path() / "w" / "inbox" / "n.txt";

  // Tab 0 is addressed by index, and the third word is ignored.
  auto r = capture([&] { return handoff_entry(std::vector<std::string>{src.string(), "0", "ignored"}); });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "handed " + src.string() + " \u2192 " + target.string() + " (shell)\n");
  std::stringstream copied;
  copied << std::ifstream(target, std::ios::binary).rdbuf();
  EXPECT_EQ(copied.str(), "bytes\n\xff");
  // The source's permission bits are carried to the copy.
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));

  // Handing off the copy already in that inbox, by a relative path too: the
  // file keeps its bytes and no temporary is left.
  for (const std::string& same : {target.string(), std::string("inbox/n.txt")}) {
    SCOPED_TRACE(same);
    // The working directory moves to <temp>/w so that "inbox/n.txt" names the target itself. It is
    // restored right after the call, so the later steps resolve against the old directory again.
    const fs::path was = fs::current_path();
    fs::current_path(dir_.path() / "w");
    r = capture([&] { return handoff_entry(std::vector<std::string>{same, "0"}); });
    fs::current_path(was);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "handed " + same + " \u2192 " + target.string() + " (shell)\n");
    std::stringstream kept;
    kept << std::ifstream(target, std::ios::binary).rdbuf();
    EXPECT_EQ(kept.str(), "bytes\n\xff");
    // The inbox still holds only n.txt, so no temporary file was left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
  }

  const std::size_t before = d.requests().size();
  // A directory as the source is refused before the tab list is fetched; the unchanged request
  // count proves it.
  r = capture([&] { return handoff_entry(std::vector<std::string>{dir_.path().string(), "0"}); });
  EXPECT_EQ(r.err, "handoff: " + dir_.path().string() + " is not a readable file\n");
  EXPECT_EQ(d.requests().size(), before);  // refused before any request
  // A single word, with no tab key, is a usage error with exit 2.
  EXPECT_EQ(capture([&] { return handoff_entry(std::vector<std::string>{"x"}); }).code, 2);

  // A planted link as the target, or as the inbox itself, is never followed.
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  fs::remove(target);
  // The target is replaced by a dangling link to outside/stolen. The copy must fail rather than
  // write through the link, which would create the file outside the inbox.
  fs::create_symlink(outside / "stolen", target);
  r = capture([&] { return handoff_entry(std::vector<std::string>{src.string(), "shell"}); });
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("handoff: copy \u2192 " + target.string() + ": ")) << r.err;
  EXPECT_FALSE(fs::exists(outside / "stolen"));
  fs::remove_all(dir_.path() / "w" / "inbox");
  // With the inbox itself a link to outside, the failure comes at the mkdir step, and nothing is
  // written outside.
  fs::create_directory_symlink(outside, dir_.path() / "w" / "inbox");
  r = capture([&] { return handoff_entry(std::vector<std::string>{src.string(), "shell"}); });
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("handoff: mkdir " + (dir_.path() / "w" / "inbox").string() + ": ")) << r.err;
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
}  // namespace quorvane::cli
