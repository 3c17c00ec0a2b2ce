// The watchdog: its signatures, one tick over a fake clock and daemon, the
// command loop, and the real client and probe against a fake server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>

#include "capture.h"
#include "cli/brain/command.h"
#include "cli/brain/services.h"
#include "cli/brain/signatures.h"
#include "cli/brain/tick.h"
#include "cli/brain_tuning.h"
#include "cli/client_api.h"
#include "cli/client_handlers.h"
#include "fake_daemon.h"

namespace quorvane::cli::brain {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::capture;

// ---- signatures -----------------------------------------------------------

TEST(BrainSignatures, FirstRowInTableOrderOverTheTail) {
  const std::string pad(5000 - 10, 'x');
  // One row of the table below; want is the expected signature id, or nullptr when no row should
  // match.
  struct Case {
    std::string text;
    const char* want;  // nullptr: no match
  };
  // Matching is case-sensitive, so lowercase "connection refused" hits no row. Only the tail of
  // the text is searched. In 5000 bytes the tail starts at byte 904, which leaves 4096 bytes.
  // ETIMEDOUT placed at byte 903 straddles the cut, so the tail holds only "TIMEDOUT" and nothing
  // matches; at byte 904 the whole word lies in the tail and tcp-timeout matches.
  const std::vector<Case> cases = {
      {"", nullptr},
      {"all fine", nullptr},
      {"503 Service Unavailable ... ECONNRESET", "tcp-reset"},
      {"Overloaded (529)", "anthropic-529"},
      {"529 Overloaded", "anthropic-529"},
      {"error: connection refused", nullptr},  // case-sensitive
      {"API Error: Unable to connect to API", "anthropic-unreachable"},
      {"retrying... will retry in 5s", "api-retry-waiting"},
      // 5000 bytes: the tail starts at byte 904.
      {std::string(903, 'x') + "ETIMEDOUT" + std::string(5000 - 903 - 9, 'x'), nullptr},
      {std::string(904, 'x') + "ETIMEDOUT" + std::string(5000 - 904 - 9, 'x'), "tcp-timeout"},
  };
  // Every matching row in these cases nudges with the same text, "continue" followed by a carriage
  // return.
  for (const auto& c : cases) {
    const BrainSignature* row = match_brain_signature(c.text);
    if (c.want == nullptr) {
      EXPECT_EQ(row, nullptr) << c.text.substr(0, 60);
    } else {
      ASSERT_NE(row, nullptr) << c.text.substr(0, 60);
      EXPECT_EQ(row->id, c.want);
      EXPECT_EQ(row->nudge, "continue\r");
    }
  }
  // The table holds 14 rows. Only some ids count as capacity errors: the rate-limited id does, and
  // tcp-reset does not.
  EXPECT_EQ(brain_signature_table().size(), 14u);
  EXPECT_TRUE(is_capacity_signature("anthropic-rate-limited"));
  EXPECT_FALSE(is_capacity_signature("tcp-reset"));
}

// The text is 10 + 2 + 4095 = 4107 bytes. A plain 4096-byte tail would start at byte 11, the
// second byte of "é", so screen_tail backs up one byte and returns 4097 bytes starting at the
// whole character. screen_hash("") equals the FNV-1a 64-bit offset basis.
TEST(BrainSignatures, TailKeepsWholeCharactersAndHashIsFnv1a) {
  // "é" is two bytes; put its second byte exactly where the cut would fall.
  const std::string text = std::string(10, 'a') + "\xc3\xa9" + std::string(4095, 'b');
  EXPECT_EQ(screen_tail(text), "\xc3\xa9" + std::string(4095, 'b'));
  EXPECT_EQ(screen_tail("short"), "short");
  EXPECT_EQ(screen_hash(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(screen_hash("a"), 0xaf63dc4c8601ec8cULL);
}

// ---- one tick over fakes ----------------------------------------------------

struct FakeTab {
  std::string id;
  std::string name;
  std::string kind = "claude";
  std::string session = "s1";
  // An empty state is left out of the JSON; "error" is read as a pseudo-signature even when the
  // screen matches no row.
  std::string state;
  std::string screen;
  // Sent as output_crc. The tick fetches a tab's output again only when this value changes.
  std::uint32_t crc = 1;
};

// State shared by FakeClient and FakeServices: the fake clock, counts of calls, the recorded
// requests, and switches that make single steps fail.
struct World {
  std::vector<FakeTab> tabs;
  Instant now{};
  // Each output fetch moves the fake clock forward by this much, which lets a test use up the
  // tick's scan budget.
  seconds per_output_get{0};  // clock advance per output fetch
  bool online = true;
  int probes = 0;
  int tab_list_gets = 0;
  std::vector<std::string> output_gets;                     // tab ids
  std::vector<std::pair<std::string, std::string>> posts;  // path, body
  std::vector<Instant> post_times;
  std::optional<std::string> tabs_failure;
  std::optional<std::string> tabs_body_override;
  std::set<std::string> failing_outputs;
  std::optional<std::string> post_failure;
  bool discover_fails = false;
  bool discover_throws = false;

  // Throws for an unknown id, so an output fetch for a tab that is not in the list fails loudly.
  FakeTab& tab(const std::string& id) {
    for (auto& t : tabs)
      if (t.id == id) return t;
    throw std::runtime_error("no tab " + id);
  }
  // The agent prints its screen anew: a new screen and a new crc.
  void reprint(const std::string& id, const std::string& screen) {
    auto& t = tab(id);
    t.screen = screen;
    ++t.crc;
  }
};

// Builds the /tabs reply. "extra" checks that unknown keys are ignored. Empty kind, session or
// state are left out. Names are inserted unescaped, so a name may carry JSON escapes that the
// daemon's parser decodes.
std::string tabs_json(const std::vector<FakeTab>& tabs) {
  std::string out = "{\"tabs\":[";
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    const auto& t = tabs[i];
    if (i) out += ",";
    out += "{\"id\":\"" + t.id + "\",\"name\":\"" + t.name + "\",\"extra\":1";
    if (!t.kind.empty()) out += ",\"agent_kind\":\"" + t.kind + "\"";
    if (!t.session.empty()) out += ",\"agent_session_id\":\"" + t.session + "\"";
    if (!t.state.empty()) out += ",\"agent_state\":\"" + t.state + "\"";
    out += ",\"output_crc\":" + std::to_string(t.crc) + "}";
  }
  return out + "]}";
}

class FakeClient final : public DaemonClient {
 public:
  explicit FakeClient(World& w) : w_(w) {}
  // Any path other than /tabs is taken as /tabs/by-id/<id>/output.
  Fetched get(std::string_view path) override {
    Fetched f;
    if (path == "/tabs") {
      ++w_.tab_list_gets;
      if (w_.tabs_failure) {
        // A failure whose reading flag is false, which is the form a non-success status takes.
        f.failure = {false, *w_.tabs_failure};
        return f;
      }
      f.body = w_.tabs_body_override ? *w_.tabs_body_override : tabs_json(w_.tabs);
      return f;
    }
    const std::string p(path);
    const std::string prefix = "/tabs/by-id/";
    // The id is cut out by the prefix and suffix lengths: for "/tabs/by-id/id-a/output", 23 − 12 −
    // 7 leaves the 4 bytes "id-a".
    const std::string id = p.substr(prefix.size(), p.size() - prefix.size() - std::string("/output").size());
    w_.output_gets.push_back(id);
    // The clock advances before the failure check, so a failing fetch also uses up scan time.
    w_.now += w_.per_output_get;
    if (w_.failing_outputs.count(id)) {
      f.failure = {false, "boom"};
      return f;
    }
    f.body = w_.tab(id).screen;
    return f;
  }
  // The path, body and time are recorded even when the send then fails.
  lib::Status post_bytes(std::string_view path, std::string_view body) override {
    w_.posts.emplace_back(std::string(path), std::string(body));
    w_.post_times.push_back(w_.now);
    if (w_.post_failure) return lib::Error(*w_.post_failure);
    return lib::Status::Ok();
  }

 private:
  World& w_;
};

// Time, discovery, the client and the probe all come from World, and sleeping advances the fake
// clock instead of waiting.
class FakeServices final : public BrainServices {
 public:
  explicit FakeServices(World& w) : w_(w) {}
  Instant now() override { return w_.now; }
  lib::Result<LocalApi> discover() override {
    if (w_.discover_throws) throw std::runtime_error("index out of bounds");
    if (w_.discover_fails) return lib::Error("no api.token found (tried env vars + x)");
    return LocalApi{"http://fake", "tok"};
  }
  // Each call returns a new FakeClient, but all of them share one World.
  std::unique_ptr<DaemonClient> client(const LocalApi&) override { return std::make_unique<FakeClient>(w_); }
  bool probe_online() override {
    ++w_.probes;
    return w_.online;
  }
  void sleep_seconds(std::uint64_t s) override { w_.now += seconds(s); }

 private:
  World& w_;
};

// The world, its services and a BrainState that persist across ticks, so watches, back-off and the
// cursor carry from one tick to the next.
struct Rig {
  World w;
  FakeServices services{w};
  BrainState state;

  // A failed tick is printed to stderr with a "FAILED: " prefix and exit code 1, so the tests
  // compare the error text.
  testing::Captured tick() {
    return capture([&] {
      auto st = brain_tick(state, services);
      if (!st) {
        std::fputs(("FAILED: " + st.error().message + "\n").c_str(), stderr);
        return 1;
      }
      return 0;
    });
  }
  void advance(int secs) { w.now += seconds(secs); }
};

// The line printed for a send: the tab name padded to a column, the signature id in brackets, and
// the nudge text escaped.
const std::string kSent1 = "\xe2\x9b\x91 brain: alpha                    [anthropic-529] \xe2\x86\x92 sent \"continue\\r\"\n";

// The first tick counts as a screen change. At 19 s the screen is not yet frozen long enough; at
// 20 s it is, so the tick sends.
TEST(BrainTick, NudgesOnceAfterTwentyFrozenSeconds) {
  Rig r;
  r.w.tabs = {{"id-a", "alpha", "claude", "s1", "", "thinking...\n529 Overloaded\n"}};
  EXPECT_EQ(r.tick().out, "");  // first sight: the screen just changed
  r.advance(19);
  EXPECT_EQ(r.tick().out, "");
  r.advance(1);
  auto c = r.tick();
  EXPECT_EQ(c.out, kSent1);
  ASSERT_EQ(r.w.posts.size(), 1u);
  EXPECT_EQ(r.w.posts[0].first, "/tabs/by-id/id-a/input");
  EXPECT_EQ(r.w.posts[0].second, "continue\r");
  // The screen stays the same: never again, however long.
  for (int i = 0; i < 10; ++i) {
    r.advance(1000);
    EXPECT_EQ(r.tick().out, "");
  }
  EXPECT_EQ(r.w.posts.size(), 1u);
  // Cost: one tab list per tick, the output fetched only once (crc unchanged).
  EXPECT_EQ(r.w.tab_list_gets, 13);
  EXPECT_EQ(r.w.output_gets.size(), 1u);
  EXPECT_EQ(r.w.probes, 1);
}

// A tab's name is whatever a client sent, another host perhaps: shown with
// its control characters escaped, on the send's one line.
TEST(BrainTick, ATabNameIsShownEscaped) {
  Rig r;
  // Written as JSON escapes: the tab list carries the name's control characters.
  r.w.tabs = {{"id-a", R"(\u001b]0;PWN\u0007\r\nforged\u009b1m\u007f)", "claude", "s1", "", "529 Overloaded\n"}};
  r.tick();
  r.advance(20);
  EXPECT_EQ(r.tick().out, "\xe2\x9b\x91 brain: " R"(\u{1b}]0;PWN\u{7}\r\nforged\u{9b}1m\u{7f})"
                          " [anthropic-529] \xe2\x86\x92 sent \"continue\\r\"\n");
}

// Each reprint after a send gives a new screen with the same signature, so only back-off spaces
// the repeats. The gaps must be 60, 120, 240, 480 and then capped at 900 seconds, each within one
// 5 s tick.
TEST(BrainTick, RepeatNudgesBackOffFromSixtyToNineHundredSeconds) {
  Rig r;
  r.w.tabs = {{"id-a", "alpha", "claude", "s1", "", "529 Overloaded #0"}};
  int printed = 0;
  // The agent prints the same error again right after every nudge.
  for (int t = 0; t < 6000; t += 5) {
    (void)r.tick();
    if (r.w.posts.size() > static_cast<std::size_t>(printed)) {
      ++printed;
      r.w.reprint("id-a", "529 Overloaded #" + std::to_string(printed));
    }
    r.advance(5);
  }
  ASSERT_GE(r.w.post_times.size(), 7u);
  const std::vector<int> min_gap = {60, 120, 240, 480, 900, 900};
  for (std::size_t i = 0; i < min_gap.size(); ++i) {
    const auto gap = std::chrono::duration_cast<seconds>(r.w.post_times[i + 1] - r.w.post_times[i]).count();
    EXPECT_GE(gap, min_gap[i]) << i;
    EXPECT_LE(gap, min_gap[i] + 5) << i;
  }
}

// A screen with no signature and no error state forgets the back-off. The next error is nudged
// after a plain 20 s freeze: 22 s after the first send instead of 60.
TEST(BrainTick, CleanScreenResetsBackOffAndAgentErrorIsAPseudoSignature) {
  Rig r;
  r.w.tabs = {{"id-a", "alpha", "claude", "s1", "", "ECONNRESET"}};
  (void)r.tick();
  r.advance(20);
  (void)r.tick();
  ASSERT_EQ(r.w.posts.size(), 1u);
  // Recovers (no signature, state not error): back-off forgotten.
  r.w.reprint("id-a", "working fine");
  r.advance(1);
  (void)r.tick();
  r.w.reprint("id-a", "ECONNRESET again");
  r.advance(1);
  (void)r.tick();
  r.advance(20);
  (void)r.tick();
  EXPECT_EQ(r.w.posts.size(), 2u);  // 22 s after the first: no 60 s wait

  // A tab in the "error" state, whose screen matches no row, is nudged under the pseudo-signature
  // id agent-state-error.
  Rig e;
  e.w.tabs = {{"id-e", "errtab", "claude", "s1", "error", "nothing known here"}};
  (void)e.tick();
  e.advance(20);
  auto c = e.tick();
  EXPECT_NE(c.out.find("[agent-state-error] \xe2\x86\x92 sent \"continue\\r\""), std::string::npos) << c.out;
  ASSERT_EQ(e.w.posts.size(), 1u);
  EXPECT_EQ(e.w.posts[0].second, "continue\r");
}

// Only one tab is sent to per tick; the rest are counted as deferred. Three frozen tabs are served
// at 20, 25 and 30 s, with 2, then 1, then no deferred note. The tab with another kind and the tab
// with no session are never fetched.
TEST(BrainTick, OneSendPerTickRoundRobinWithDeferredCount) {
  Rig r;
  for (std::string id : {"a", "b", "c"}) r.w.tabs.push_back({id, "tab-" + id, "claude", "s", "", "ETIMEDOUT"});
  // Ineligible tabs are never looked at.
  r.w.tabs.push_back({"v", "vex", "vexlet", "s", "", "ETIMEDOUT"});
  r.w.tabs.push_back({"n", "nosess", "claude", "", "", "ETIMEDOUT"});
  (void)r.tick();
  r.advance(20);
  auto c = r.tick();
  EXPECT_NE(c.out.find("[tcp-timeout] \xe2\x86\x92 sent \"continue\\r\" (2 other tab(s) deferred \xe2\x80\x94 round-robin)\n"),
            std::string::npos)
      << c.out;
  r.advance(5);
  c = r.tick();
  EXPECT_NE(c.out.find("(1 other tab(s) deferred"), std::string::npos) << c.out;
  r.advance(5);
  c = r.tick();
  EXPECT_EQ(c.out.find("deferred"), std::string::npos) << c.out;
  ASSERT_EQ(r.w.posts.size(), 3u);
  std::set<std::string> paths;
  for (const auto& p : r.w.posts) paths.insert(p.first);
  EXPECT_EQ(paths.size(), 3u);
  for (const auto& id : r.w.output_gets) EXPECT_TRUE(id != "v" && id != "n") << id;
}

// With 12 tabs on capacity errors, the fleet notice is printed once, at the very start. Sends are
// then spaced 30 s apart across ticks from 20 to 135 s, giving 4 sends at 20, 50, 80 and 110 s.
TEST(BrainTick, CapacityModeSpacesSendsAndAnnouncesOnce) {
  Rig r;
  for (int i = 0; i < 12; ++i)
    r.w.tabs.push_back({"t" + std::to_string(i), "tab" + std::to_string(i), "claude", "s", "", "Overloaded (529)"});
  (void)r.tick();
  r.advance(20);
  std::string out;
  for (int t = 0; t < 120; t += 5) {
    out += r.tick().out;
    r.advance(5);
  }
  const std::string capped =
      "\xe2\x9b\x91 brain: fleet capped upstream (12 tab(s) on Anthropic capacity errors) \xe2\x80\x94 one nudge "
      "per 30s\n";
  EXPECT_EQ(out.find(capped), 0u) << out;
  EXPECT_EQ(out.find(capped, 1), std::string::npos);
  EXPECT_EQ(r.w.posts.size(), 4u);  // at 20, 50, 80 and 110 s
  for (std::size_t i = 1; i < r.w.post_times.size(); ++i)
    EXPECT_EQ(std::chrono::duration_cast<seconds>(r.w.post_times[i] - r.w.post_times[i - 1]).count(), 30);

  // Recovery: screens cleaned; the window ends 30 s after the last capped
  // tick, and then the first tick announces it.
  for (auto& t : r.w.tabs) r.w.reprint(t.id, "all good");
  std::string rec;
  int ticks = 0;
  while (rec.empty() && ticks < 20) {
    rec = r.tick().out;
    r.advance(5);
    ++ticks;
  }
  EXPECT_EQ(rec, "\xe2\x9b\x91 brain: upstream capacity recovered \xe2\x80\x94 normal cadence\n");
  EXPECT_EQ(ticks, 6);  // clean ticks 5, 10, ... 30 s after the last capped one
}

// A failed probe suppresses the send and prints a suppressed line on every flagged tick. Ticks at
// 20 to 55 s probe only at 20, 30, 40 and 50 s, which is 4 probes. Once the probe succeeds, the
// pending send goes out.
TEST(BrainTick, OfflineSuppressesAndProbesAtMostEveryTenSeconds) {
  Rig r;
  r.w.online = false;
  r.w.tabs = {{"id-a", "alpha", "claude", "s1", "", "Connection refused"}};
  (void)r.tick();
  r.advance(20);
  for (int i = 0; i < 8; ++i) {
    auto c = r.tick();
    EXPECT_EQ(c.out, "\xe2\x9b\x91 brain: 1 tab(s) flagged but suppressed (no internet \xe2\x80\x94 probe failed)\n");
    r.advance(5);
  }
  EXPECT_TRUE(r.w.posts.empty());
  EXPECT_EQ(r.w.probes, 4);  // 40 s of ticks every 5 s
  r.w.online = true;
  r.advance(10);
  auto c = r.tick();
  EXPECT_NE(c.out.find("[connection-refused]"), std::string::npos) << c.out;
  EXPECT_EQ(r.w.posts.size(), 1u);
}

// Failed discovery, a failed tab list, or an unparseable tab list ends the tick with an error. A
// failed output fetch only prints a line for that tab, and the tick goes on.
TEST(BrainTick, FailuresEndTheTickOrSkipOneTab) {
  struct Case {
    const char* label;
    std::function<void(World&)> setup;
    std::string want_err;
  };
  const std::vector<Case> cases = {
      {"no daemon", [](World& w) { w.discover_fails = true; }, "FAILED: no api.token found (tried env vars + x)\n"},
      {"tab list", [](World& w) { w.tabs_failure = "http status: 401"; }, "FAILED: GET /tabs: http status: 401\n"},
      {"tab list body", [](World& w) { w.tabs_body_override = "{\"tabz\":[]}"; }, "FAILED: parse /tabs: "},
      {"one output", [](World& w) { w.failing_outputs.insert("a"); },
       "\xe2\x9b\x91 brain: GET output for a: boom\n"},
  };
  for (const auto& c : cases) {
    Rig r;
    r.w.tabs = {{"a", "A", "claude", "s", "", "ETIMEDOUT"}, {"b", "B", "claude", "s", "", "ETIMEDOUT"}};
    c.setup(r.w);
    auto got = r.tick();
    // Only a prefix is compared, since the parse error's wording follows the parser.
    EXPECT_EQ(got.err.substr(0, c.want_err.size()), c.want_err) << c.label << ": " << got.err;
  }
  // A failed send is recorded as a nudge: not retried on the same screen.
  Rig r;
  r.w.post_failure = "http status: 423";
  r.w.tabs = {{"a", "A", "claude", "s", "", "ETIMEDOUT"}};
  (void)r.tick();
  r.advance(20);
  EXPECT_EQ(r.tick().err, "FAILED: POST input for a: http status: 423\n");
  r.advance(100);
  EXPECT_EQ(r.tick().err, "");
  EXPECT_EQ(r.w.posts.size(), 1u);
}

// At 2 s of fake clock per fetch, the first tick fetches only a and b. The next ticks resume where
// the cursor stopped, and screens already seen are not fetched again while their crc holds.
TEST(BrainTick, ScanBudgetStopsAndTheCursorResumes) {
  Rig r;
  for (std::string id : {"a", "b", "c", "d", "e"}) r.w.tabs.push_back({id, id, "claude", "s", "", "fine"});
  r.w.per_output_get = seconds(2);
  (void)r.tick();
  EXPECT_EQ(r.w.output_gets, (std::vector<std::string>{"a", "b"}));
  (void)r.tick();
  (void)r.tick();
  // The third tick starts at "e"; the others' screens are cached.
  EXPECT_EQ(r.w.output_gets, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(r.state.cursor, 9u);
  // A closed tab's watch is dropped.
  r.w.tabs.erase(r.w.tabs.begin());
  (void)r.tick();
  // A tab that leaves the list loses its watch entry.
  EXPECT_EQ(r.state.watches.count("a"), 0u);
}

// ---- command loop -------------------------------------------------------------

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qv-brain-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// With once set, run_brain prints a title escape and a banner, runs one tick and exits 0 even when
// the tick fails. A returned error only goes to stderr. A thrown exception is caught, reported and
// appended to the crash log, one line per run, so two runs leave two lines.
TEST(BrainCommand, OnceExitsZeroAndCrashesAreLoggedAndSurvived) {
  TempDir dir;
  const fs::path log = dir.path() / "brain-crash.log";
  World w;
  w.discover_fails = true;
  FakeServices s(w);
  BrainCli once;
  once.once = true;
  once.interval = 5;
  auto c = capture([&] { return run_brain(once, s, log); });
  EXPECT_EQ(c.code, 0);
  EXPECT_EQ(c.out,
            "\x1b]2;\xe2\x9b\x91 brain\x07\xe2\x9b\x91 brain \xe2\x80\x94 watching every 5s \xc2\xb7 14 patterns "
            "\xc2\xb7 nudge after 20s frozen\n");
  EXPECT_EQ(c.err, "\xe2\x9b\x91 brain: tick failed: no api.token found (tried env vars + x)\n");
  EXPECT_FALSE(fs::exists(log));

  w.discover_fails = false;
  w.discover_throws = true;
  for (int i = 0; i < 2; ++i) {
    c = capture([&] { return run_brain(once, s, log); });
    EXPECT_EQ(c.code, 0);
    EXPECT_EQ(c.err, "\xe2\x9b\x91 brain: tick PANICKED, recovered: index out of bounds\n");
  }
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "tick panicked (recovered): index out of bounds\ntick panicked (recovered): index out of bounds\n");
  // umask can only be read by setting it, so it is set to 0 and put back at once. The log is
  // expected to be created with 0666 under that mask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(log).permissions(), static_cast<fs::perms>(0666 & ~mask));
  // No directory is made for the log.
  append_crash_line(dir.path() / "missing" / "brain-crash.log", "x\n");
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

// An interval that is not a number exits 2; --help exits 0 and prints the long description.
TEST(BrainCommand, ArgumentErrorsAndHelp) {
  auto c = capture([] {
    const std::vector<std::string> w{"--interval", "soon"};
    return quorvane::cli::cmd_brain(w);
  });
  EXPECT_EQ(c.code, 2);
  c = capture([] {
    const std::vector<std::string> w{"--help"};
    return quorvane::cli::cmd_brain(w);
  });
  EXPECT_EQ(c.code, 0);
  EXPECT_NE(c.out.find("its screen has been FROZEN for 20s (so an actively-working\n"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("Connectivity probe (connectivitycheck.gstatic.com/generate_204 or 1.1.1.1/cdn-cgi/trace) "
                       "gates\n"),
            std::string::npos);
}

// ---- real client and probe ----------------------------------------------------

TEST(BrainClient, StatusOutsideSuccessFailsAndBodiesAreCapped) {
  using cli::testing::FakeDaemon;
  using cli::testing::FakeReply;
  using cli::testing::FakeRequest;
  FakeDaemon d([](const FakeRequest& req) -> FakeReply {
    if (req.target == "/tabs") return {302, "moved"};
    if (req.target == "/big") return {200, std::string(kMaxReplyBytes + 1, 'x')};
    return {200, "ok"};
  });
  // A generous time limit: the cap, not the clock, must end the big body,
  // also on a loaded machine.
  auto client = make_daemon_client(LocalApi{d.url(), "tok"}, 120'000);
  Fetched f = client->get("/tabs");
  EXPECT_FALSE(f.body);
  EXPECT_FALSE(f.failure.reading);
  EXPECT_EQ(f.failure.message, "http status: 302");
  f = client->get("/big");
  EXPECT_FALSE(f.body);
  EXPECT_TRUE(f.failure.reading);
  ASSERT_TRUE(client->post_bytes("/tabs/by-id/x/input", "continue\r").ok());
  const auto reqs = d.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].method, "POST");
  EXPECT_EQ(reqs[2].body, "continue\r");
  EXPECT_EQ(reqs[2].headers.at("content-type"), "application/octet-stream");
  EXPECT_EQ(reqs[2].headers.at("authorization"), "Bearer tok");
}

// probe_urls tries the URLs in order and stops at the first 2xx. 500 then 204 makes two requests,
// 204 first makes one, and 404 and 301 return false. Probes send no authorization header.
TEST(BrainProbe, SecondEndpointOnlyWhenTheFirstDidNotAnswer2xx) {
  using cli::testing::FakeDaemon;
  using cli::testing::FakeReply;
  using cli::testing::FakeRequest;
  std::map<std::string, int> status{{"/one", 500}, {"/two", 204}};
  FakeDaemon d([&](const FakeRequest& req) -> FakeReply { return {status.at(req.target), ""}; });
  const std::vector<std::string> urls{d.url() + "/one", d.url() + "/two"};
  EXPECT_TRUE(probe_urls(urls, 2000));
  EXPECT_EQ(d.requests().size(), 2u);
  EXPECT_FALSE(d.requests()[0].has_header("authorization"));
  status["/one"] = 204;
  EXPECT_TRUE(probe_urls(urls, 2000));
  EXPECT_EQ(d.requests().size(), 3u);
  status["/one"] = 404;
  status["/two"] = 301;
  EXPECT_FALSE(probe_urls(urls, 2000));
}

}  // namespace
}  // namespace quorvane::cli::brain
