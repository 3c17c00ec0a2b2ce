// output, rename, resize, lock/unlock, schedule, the token commands and
// bg-color against a fake daemon (and a temporary configuration directory
// for bg-color --global).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "capture.h"
#include "cli/client_handlers.h"
#include "cli/cmd_bg_color.h"
#include "cli/hex_color.h"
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
namespace fs = std::filesystem;

// Three tabs. The third id contains a slash, so the routes that address a tab by id must show it
// escaped as "%2F".
const std::string kTabs = testing::tabs_body(
    R"([{"index":0,"id":"id-0","name":"zero"},{"index":1,"id":"id-1","name":"one"},{"index":2,"id":"id/2","name":"two"}])");

// GET /tabs answers the list; every other request `status` and `body`.
FakeDaemon::Handler answering(int status, std::string body) {
  // The status and body are captured by value, so the returned handler owns its copies after
  // `answering` returns.
  return [status, body](const FakeRequest& r) {
    if (r.method == "GET" && r.target == "/tabs") return FakeReply{200, kTabs};
    return FakeReply{status, body};
  };
}

// The one request after the tab list, if any.
std::optional<FakeRequest> second(const FakeDaemon& d) {
  // Index 1 is the request after the list read. This relies on each command reading GET /tabs
  // first.
  const auto reqs = d.requests();
  if (reqs.size() < 2) return std::nullopt;
  return reqs[1];
}

// The body is written exactly as received, with no newline added. The route uses the tab's index,
// "/tabs/2/output", not its id. The bearer token comes from ApiEnv, and the extra word "ignored"
// has no effect.
TEST(OutputCommand, PrintsTheBodyVerbatimAndRefusesHugeOrBrokenBodies) {
  FakeDaemon d(answering(200, "line one\nno newline at the end"));
  ApiEnv env(d.url(), "tok");
  auto got = capture([] { return cmd_output(Words{"two", "ignored"}); });
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.out, "line one\nno newline at the end");
  ASSERT_TRUE(second(d));
  EXPECT_EQ(second(d)->method, "GET");
  EXPECT_EQ(second(d)->target, "/tabs/2/output");
  EXPECT_EQ(second(d)->headers.at("authorization"), "Bearer tok");

  // A body one byte over 10 MiB is refused with exit code 1, an "output: " error and nothing on
  // stdout, so none of it is shown partially.
  d.set_handler(answering(200, std::string(10u * 1024 * 1024 + 1, 'x')));
  got = capture([] { return cmd_output(Words{"0"}); });
  EXPECT_EQ(got.code, 1);
  EXPECT_TRUE(got.err.starts_with("output: ")) << got.err;
  EXPECT_EQ(got.out, "");

  // This short byte body is also refused with exit code 1, and nothing reaches stdout.
  d.set_handler(answering(200, "\xff\xfe"));
  got = capture([] { return cmd_output(Words{"0"}); });
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.out, "");

  // A 404 is reported by its status alone; the JSON error text in the reply is not shown.
  d.set_handler(answering(404, R"({"error":"tab not found"})"));
  got = capture([] { return cmd_output(Words{"0"}); });
  EXPECT_EQ(got.err, "output: http status: 404\n");

  got = capture([] { return cmd_output(Words{}); });
  EXPECT_EQ(got.code, 2);
  EXPECT_EQ(got.err, "usage: quorvane-headless output <tab-index-or-uuid>\n");
}

// The name is sent unchanged, with its leading and trailing spaces and with its quotes escaped in
// the JSON. The third word is ignored, and the tab named "one" resolves to the index route
// "/tabs/1/rename".
TEST(RenameCommand, SendsTheNameUnchanged) {
  FakeDaemon d(answering(200, R"({"name":"a b","renamed":1})"));
  ApiEnv env(d.url(), "tok");
  auto got = capture([] { return cmd_rename(Words{"one", " a \"b\" ", "third"}); });
  EXPECT_EQ(got.code, 0);
  // The confirmation echoes the name that was sent, not the "a b" in the reply.
  EXPECT_EQ(got.out, "renamed tab 1 \u2192  a \"b\" \n");
  ASSERT_TRUE(second(d));
  EXPECT_EQ(second(d)->target, "/tabs/1/rename");
  EXPECT_EQ(second(d)->body, R"({"name":" a \"b\" "})");

  // An empty name is still sent, and the server's 400 is reported with the method and path.
  d.set_handler(answering(400, R"({"error":"missing or empty name"})"));
  got = capture([] { return cmd_rename(Words{"1", ""}); });
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.err, "rename: POST /tabs/1/rename: http status: 400\n");

  got = capture([] { return cmd_rename(Words{"1"}); });
  EXPECT_EQ(got.code, 2);
  EXPECT_EQ(got.err, "usage: quorvane-headless rename <tab-index-or-uuid> <new-name>\n");
}

TEST(ResizeCommand, BodiesAndAnswers) {
  struct Case {
    const char* what;
    std::optional<std::uint16_t> cols, rows;
    bool clear;
    int status;
    int code;
    std::string body;  // sent; empty: nothing sent
    std::string out, err;
  };
  // `clear` wins over any counts and sends only `{"clear":true}`. Giving only one count exits 2. A
  // 400 gets a fixed text about the limits, and a 404 names the tab word as typed ('two').
  const Case cases[] = {
      {"pin", 100, 30, false, 200, 0, R"({"cols":100,"rows":30})", "tab 2 pinned to 100x30 (applies on the next tick)\n",
       ""},
      {"clear ignores counts", 100, std::nullopt, true, 200, 0, R"({"clear":true})",
       "tab 2 size un-pinned (back to window-driven, applies on the next tick)\n", ""},
      {"only cols", 100, std::nullopt, false, 200, 2, "", "",
       "resize: pass --cols N --rows M to set a fixed size, or --clear to un-pin\n"},
      {"server rejects", 1, 1, false, 400, 1, R"({"cols":1,"rows":1})", "",
       "resize: server rejected \u2014 cols must be >= 2 and rows >= 1\n"},
      {"tab gone", 5, 5, false, 404, 1, R"({"cols":5,"rows":5})", "", "resize: no such tab 'two'\n"},
      {"other failure", 5, 5, false, 500, 1, R"({"cols":5,"rows":5})", "", "resize: http status: 500\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDaemon d(answering(c.status, R"({"queued":"resize"})"));
    ApiEnv env(d.url(), "tok");
    auto got = capture([&] { return cmd_resize("two", c.cols, c.rows, c.clear); });
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    // An empty expected body means the daemon sees no request at all, not even the list read. The
    // flag check therefore runs before the tab is resolved.
    if (c.body.empty()) {
      EXPECT_TRUE(d.requests().empty());
      continue;
    }
    ASSERT_TRUE(second(d));
    // Resize addresses the tab by its id, escaped: "id/2" becomes "id%2F2".
    EXPECT_EQ(second(d)->target, "/tabs/by-id/id%2F2/resize");
    EXPECT_EQ(second(d)->body, c.body);
  }
}

// Success depends on the `locked` value in the reply. A reply that is not JSON, or lacks `locked`,
// counts as agreement. An explicit opposite value fails with exit code 1. Other statuses, such as
// 423, are reported as "<verb>: http status: N".
TEST(LockCommand, VerifiesTheReportedState) {
  struct Case {
    const char* what;
    bool lock;
    int status;
    std::string reply;
    int code;
    std::string out, err;
  };
  const Case cases[] = {
      {"lock", true, 200, R"({"locked":true})", 0, "locked tab 2\n", ""},
      {"unlock", false, 200, R"({"locked":false})", 0, "unlocked tab 2\n", ""},
      {"reply without JSON agrees", true, 200, "ok", 0, "locked tab 2\n", ""},
      {"reply without locked agrees", false, 200, "{}", 0, "unlocked tab 2\n", ""},
      {"server disagrees", true, 200, R"({"locked":false})", 1, "",
       "lock: server reports tab 2 is unlocked (expected locked)\n"},
      {"schedule closed", false, 423, R"({"error":"schedule is closed"})", 1, "", "unlock: http status: 423\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDaemon d(answering(c.status, c.reply));
    ApiEnv env(d.url(), "tok");
    // The third argument is the verb used in the messages and in the usage line.
    auto got = capture([&] { return cmd_lock(Words{"two"}, c.lock, c.lock ? "lock" : "unlock"); });
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    ASSERT_TRUE(second(d));
    EXPECT_EQ(second(d)->target, "/tabs/by-id/id%2F2/lock");
    // Lock and unlock share one route and differ only in the `on` value.
    EXPECT_EQ(second(d)->body, c.lock ? R"({"on":true})" : R"({"on":false})");
  }
  auto got = capture([] { return cmd_lock(Words{}, false, "unlock"); });
  EXPECT_EQ(got.code, 2);
  EXPECT_EQ(got.err, "usage: quorvane-headless unlock <tab-index-or-uuid>\n");
}

// The scan runs left to right. A `--clear` after a rule clears, but a rule after `--clear` is an
// unexpected argument. `--tz` takes the next word even when that word is "--help", and a trailing
// `--tz` leaves no zone. "-h" after the key and rule prints help with exit code 0. A surplus
// positional word seen before the help flag is reported first.
TEST(ScheduleCommand, ArgumentScanAndRequests) {
  const std::string help =
      "usage:\n  quorvane schedule <tab-idx-or-uuid> \"<opening_hours>\" --tz <iana>\n"
      "  quorvane schedule <tab-idx-or-uuid> --clear\n\nexamples:\n"
      "  schedule 0 \"Mo-Fr 09:00-18:00\" --tz Europe/Paris\n"
      "  schedule 0 \"Mo-Fr 09:00-12:30,13:30-18:00; PH off\" --tz Europe/Paris\n  schedule 0 --clear\n";
  struct Case {
    const char* what;
    Words words;
    int code;
    std::string body;  // sent; empty: nothing sent
    std::string out, err;
  };
  const std::string reply = R"({"rule":"Mo-Fr 09:00-18:00","tz":"Europe/Paris"})";
  const Case cases[] = {
      {"set", {"0", "Mo-Fr 09:00-18:00", "--tz", "Europe/Paris"}, 0,
       R"({"rule":"Mo-Fr 09:00-18:00","tz":"Europe/Paris"})",
       "set schedule on tab id-0: Mo-Fr 09:00-18:00 (Europe/Paris)\n" + reply + "\n", ""},
      {"clear", {"0", "--clear"}, 0, R"({"rule":null})", "cleared schedule on tab id-0\n", ""},
      {"rule then clear also clears", {"0", "24/7", "--clear", "--tz", "UTC"}, 0, R"({"rule":null})",
       "cleared schedule on tab id-0\n", ""},
      {"clear then a rule", {"0", "--clear", "24/7"}, 2, "", "", "schedule: unexpected argument: 24/7\n"},
      {"no tz", {"0", "Mo-Fr 09:00-18:00"}, 2, "", "", "schedule: --tz is required when setting a rule\n"},
      {"tz last leaves none", {"0", "24/7", "--tz", "UTC", "--tz"}, 2, "", "",
       "schedule: --tz is required when setting a rule\n"},
      {"third positional", {"0", "24/7", "extra", "--tz", "UTC"}, 2, "", "", "schedule: unexpected argument: extra\n"},
      {"no rule, no clear", {"0"}, 2, "", "", "schedule: pass either a rule + --tz, or --clear\n"},
      {"no words", {}, 2, "", "", "usage: quorvane schedule <tab-idx-or-uuid> \"<rule>\" --tz <iana> | --clear\n"},
      {"help after a key and rule", {"0", "24/7", "-h"}, 0, "", "", help},
      {"help as a zone", {"0", "24/7", "--tz", "--help"}, 0, R"({"rule":"24/7","tz":"--help"})",
       "set schedule on tab id-0: 24/7 (--help)\n" + reply + "\n", ""},
      {"surplus before help", {"0", "24/7", "x", "--help"}, 2, "", "", "schedule: unexpected argument: x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDaemon d(answering(200, reply));
    ApiEnv env(d.url(), "tok");
    auto got = capture([&] { return cmd_schedule(c.words); });
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    // Rows that fail or print help send nothing, not even the list read, so the arguments are
    // checked before the tab is resolved.
    if (c.body.empty()) {
      EXPECT_TRUE(d.requests().empty());
      continue;
    }
    ASSERT_TRUE(second(d));
    // The id "id-0" has nothing to escape. For a set, the output names the id and then echoes the
    // daemon's reply on its own line.
    EXPECT_EQ(second(d)->target, "/tabs/by-id/id-0/schedule");
    EXPECT_EQ(second(d)->body, c.body);
  }
}

// `token` prints the token from the environment to stdout and writes the base URL and a curl
// example to stderr. It makes no request, and the extra word is ignored.
TEST(TokenCommands, TokenRotateAndReset) {
  FakeDaemon d(answering(200, R"({"revoked":3})"));
  ApiEnv env(d.url(), "tok");
  auto got = capture([] { return cmd_token(Words{"ignored"}); });
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.out, "tok\n");
  EXPECT_EQ(got.err, "# API base URL: " + d.url() + "\n# e.g. curl -s " + d.url() +
                         "/tabs -H \"Authorization: Bearer $(quorvane token)\"\n");
  EXPECT_TRUE(d.requests().empty());  // no request

  struct Rotate {
    std::string reply;
    std::uint64_t count;
  };
  // A count is shown only for a non-negative whole number in `revoked`. A missing key, a non-JSON
  // reply, -1 or 2.5 all print 0 and still exit 0.
  for (const Rotate& r : {Rotate{R"({"revoked":3})", 3}, Rotate{"{}", 0}, Rotate{"nope", 0},
                          Rotate{R"({"revoked":-1})", 0}, Rotate{R"({"revoked":2.5})", 0}}) {
    SCOPED_TRACE(r.reply);
    d.set_handler(answering(200, r.reply));
    got = capture([] { return cmd_rotate_tokens(Words{}); });
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.out, "\u2713 revoked share tokens on " + std::to_string(r.count) +
                           " tab(s) \u2014 old share links now 401\n");
  }
  // Only the last rotate request is checked: it goes to "/tabs/rotate-tokens" with a JSON content
  // type.
  const auto rotate = d.requests().back();
  EXPECT_EQ(rotate.target, "/tabs/rotate-tokens");
  EXPECT_EQ(rotate.headers.at("content-type"), "application/json");

  // The new token from the reply goes to stdout and the note to stderr. The POST carries the
  // bearer token but no content-type header.
  d.set_handler(answering(200, R"({"token":"0123456789abcdef0123456789abcdef"})"));
  got = capture([] { return cmd_reset_master_token(Words{}); });
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.out, "0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(got.err, "# master API token reset \u2014 old token now 401s, new one written to api.token\n");
  const auto reset = d.requests().back();
  EXPECT_EQ(reset.method, "POST");
  EXPECT_EQ(reset.target, "/master-token/reset");
  EXPECT_EQ(reset.headers.at("authorization"), "Bearer tok");
  EXPECT_FALSE(reset.has_header("content-type"));

  // A non-string `token` in an otherwise successful reply exits 1 with a fixed text. A 401 is
  // reported by its status.
  d.set_handler(answering(200, R"({"token":5})"));
  got = capture([] { return cmd_reset_master_token(Words{}); });
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.err, "reset-master-token: unexpected response from daemon\n");
  d.set_handler(answering(401, R"({"error":"invalid or missing token"})"));
  got = capture([] { return cmd_reset_master_token(Words{}); });
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.err, "reset-master-token: http status: 401\n");
}

TEST(HexColor, Forms) {
  // Only "#" followed by exactly six hex digits, in either case, is valid. The rejected forms are:
  // no "#", five digits, three-digit short forms, a trailing space, non-hex letters, and a
  // non-ASCII tail.
  for (const char* ok : {"#A1b2C3", "#000000", "#7a1f2b"}) EXPECT_TRUE(valid_hex_color(ok)) << ok;
  for (const char* bad : {"A1B2C3", "#A1B2C", "#abc", "#A1B2C3 ", "#GGGGGG", "#A1B2\xc3\xa9"}) {
    EXPECT_FALSE(valid_hex_color(bad)) << bad;
  }
  // The six digits become a 24-bit integer: 0x7a * 65536 + 0x1f * 256 + 0x2b = 7995392 + 7936 + 43
  // = 8003371. Case makes no difference.
  EXPECT_EQ(parse_hex_color("#7a1f2b"), 8003371u);
  EXPECT_EQ(parse_hex_color("#7A1F2B"), 8003371u);
}

// In tab mode the tab is resolved first and the colour checked after, so a bad colour exits 2
// after the list read. "Clear" matches in any case and sends null. "-h" anywhere wins, exits 0 and
// prints both forms of the usage.
TEST(BgColorCommand, TabMode) {
  struct Case {
    const char* what;
    Words words;
    int code;
    std::string body;  // sent; empty: nothing sent after the list
    std::string out, err;
  };
  const Case cases[] = {
      {"set", {"2", "#00FF7f"}, 0, R"({"color":"#00FF7f"})", "set bg-color=#00FF7f on tab id/2\n", ""},
      {"clear", {"2", "Clear"}, 0, R"({"color":null})", "cleared bg-color override on tab id/2\n", ""},
      {"bad colour after the tab resolved", {"2", "#abc"}, 2, "", "", "bg-color: #abc is not #RRGGBB (or `clear`)\n"},
      {"one positional", {"2"}, 2, "", "", "usage: quorvane-headless bg-color <tab-idx-or-uuid> <hex|clear>\n"},
      {"help wins", {"2", "-h", "#fff"}, 0, "", "",
       "usage:\n  quorvane-headless bg-color <tab-idx-or-uuid> <hex|clear>\n  quorvane-headless bg-color --global "
       "<hex|clear>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDaemon d(answering(202, R"({"color":null})"));
    ApiEnv env(d.url(), "tok");
    auto got = capture([&] { return cmd_bg_color(c.words); });
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    // The failing rows may read the list before refusing, so at most one request is allowed and no
    // write.
    if (c.body.empty()) {
      EXPECT_LE(d.requests().size(), 1u);
      continue;
    }
    ASSERT_TRUE(second(d));
    EXPECT_EQ(second(d)->target, "/tabs/by-id/id%2F2/bg-color");
    EXPECT_EQ(second(d)->body, c.body);
  }
  // Without a daemon the discovery failure wins over the colour.
  ApiEnv env("http://127.0.0.1:1", "tok");
  // Nothing listens on port 1, so discovery fails with exit code 1 before the invalid "#abc" could
  // give exit code 2.
  auto got = capture([] { return cmd_bg_color(Words{"2", "#abc"}); });
  EXPECT_EQ(got.code, 1);
  EXPECT_TRUE(got.err.starts_with("bg-color: ")) << got.err;
}

class BgColorGlobal : public ::testing::Test {
 protected:
  // The process id in the directory name keeps test processes that run at the same time apart.
  // SetUp and TearDown wipe the directory around each test.
  fs::path dir_ = fs::temp_directory_path() / ("qv-bg-" + std::to_string(::getpid()));
  fs::path file_ = dir_ / "quorvane" / "preferences.json";
  void SetUp() override { fs::remove_all(dir_); }
  void TearDown() override { fs::remove_all(dir_); }
  // Returns an empty string when the file cannot be opened, because nothing is copied out of an
  // unopened buffer.
  std::string read() {
    std::ifstream in(file_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Creates the parent folders first. The temporary stream is flushed and closed at the end of the
  // statement, before the command reads the file.
  void write(const std::string& text) {
    fs::create_directories(file_.parent_path());
    std::ofstream(file_) << text;
  }
};

// Clearing with no file creates exactly "{}". Setting a colour rewrites the file with keys sorted
// at every depth, two-space indentation and no final newline, and keeps the other members.
TEST_F(BgColorGlobal, EditsTheFileKeepingOtherMembers) {
  auto got = capture([&] { return bg_color_global(file_, "clear"); });
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(read(), "{}");
  EXPECT_EQ(got.out, "updated " + file_.string() + " (restart daemon for new tabs to use it)\n");

  write(R"({"pty_rows": 30, "a": {"z": 1, "b": [1, 2]}, "tab_bg_color": "#000000"})");
  got = capture([&] { return bg_color_global(file_, "#112233"); });
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(read(), "{\n  \"a\": {\n    \"b\": [\n      1,\n      2\n    ],\n    \"z\": 1\n  },\n  \"pty_rows\": 30,\n"
                    "  \"tab_bg_color\": \"#112233\"\n}");
  // The rewritten file ends up with mode 0600 even though the test created it with the default
  // mode.
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // "CLEAR" in capitals removes the key entirely rather than storing null.
  got = capture([&] { return bg_color_global(file_, "CLEAR"); });
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(read().find("tab_bg_color"), std::string::npos);
}

// Each refusal must leave the file byte-for-byte unchanged. JSON problems exit 1, but a bad colour
// exits 2 even when the file parses.
TEST_F(BgColorGlobal, RefusesWithoutTouchingTheFile) {
  struct Case {
    const char* what;
    std::string content;
    std::string color;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {"not JSON", "{broken", "#112233", 1, "bg-color: {file} is not valid JSON \u2014 fix or remove it\n"},
      {"not an object", "[1]", "#112233", 1, "bg-color: preferences.json root is not an object\n"},
      {"bad colour", R"({"a":1})", "#11223", 2, "bg-color: #11223 is not #RRGGBB (or `clear`)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(c.content);
    auto got = capture([&] { return bg_color_global(file_, c.color); });
    EXPECT_EQ(got.code, c.code);
    std::string err = c.err;
    // Puts the real path in place of the "{file}" placeholder; 6 is the length of "{file}".
    if (auto at = err.find("{file}"); at != std::string::npos) err.replace(at, 6, file_.string());
    EXPECT_EQ(got.err, err);
    EXPECT_EQ(read(), c.content);
  }
  // An unreadable file (a directory here) is reported before the colour.
  fs::remove(file_);
  // The path is now a directory, so reading fails. That failure gives exit code 1 even though
  // "#11" is also an invalid colour, which shows the file is read before the colour is checked.
  fs::create_directories(file_);
  auto got = capture([&] { return bg_color_global(file_, "#11"); });
  EXPECT_EQ(got.code, 1);
  EXPECT_TRUE(got.err.starts_with("bg-color: read " + file_.string() + ": ")) << got.err;
}

// A write that fails names the file once, then the system's text.
TEST_F(BgColorGlobal, WriteFailureNamesThePathOnce) {
  // "quorvane" is a regular file, so the write under it fails with the system's "Not a directory"
  // text, and the path appears once.
  fs::create_directories(dir_);
  std::ofstream(dir_ / "quorvane") << "a file where the folder should be";
  auto got = capture([&] { return bg_color_global(file_, "#112233"); });
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.err, "bg-color: write " + file_.string() + ": Not a directory\n");
}

TEST_F(BgColorGlobal, CommandFindsTheUserFileAndNeedsAColour) {
  // XDG_CONFIG_HOME points at dir_, so the command's user file is file_. `--global` without a
  // colour exits 2. "-g" is the short form, the extra word is ignored, and a missing file is
  // created holding only the key.
  ScopedEnv config("XDG_CONFIG_HOME", dir_.c_str());
  auto got = capture([] { return cmd_bg_color(Words{"--global"}); });
  EXPECT_EQ(got.code, 2);
  EXPECT_EQ(got.err, "bg-color: missing color (hex #RRGGBB or `clear`)\n");
  got = capture([] { return cmd_bg_color(Words{"-g", "#112233", "ignored"}); });
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(read(), "{\n  \"tab_bg_color\": \"#112233\"\n}");
}

}  // namespace
}  // namespace quorvane::cli
