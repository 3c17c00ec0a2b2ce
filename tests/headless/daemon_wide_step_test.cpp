// The daemon-wide kinds of the request step: the global tab environment and
// the claude-only flag change at once and store their one preference key,
// unless read-only; a refused save keeps the in-memory change and is logged
// without the value.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "headless/request_settings.h"
#include "headless/request_step.h"
#include "headless/tab_env.h"
#include "storage/preferences.h"

namespace qh = quorvane::headless;
namespace qds = quorvane::daemon_state;
namespace fs = std::filesystem;

namespace {

struct LogLine {
  qh::LogLevel level;
  std::string message;
};

class DaemonWideStep : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name joins the process id and the test's name, so concurrent runs and different
    // tests never share files; remove_all clears anything a crashed earlier run left behind.
    root_ = fs::temp_directory_path() / ("qv-dwstep-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    ctx_.config_root = root_ / "config";
    ctx_.state_root = root_ / "state";
    // A no-op reload, so the step can call it without reading preferences back into anything.
    ctx_.reload_preferences = [] {};
    // Every log line is captured with its level and message so tests can assert on warnings; the
    // logger's middle argument is ignored.
    ctx_.log = [this](qh::LogLevel l, std::string_view, const std::string& m) { logs_.push_back({l, m}); };
    // The global tab environment is process-wide state, so it is cleared here and in TearDown;
    // otherwise one test's map would leak into the next test's expectations.
    qh::set_global_tab_env({});
  }
  void TearDown() override {
    qh::set_global_tab_env({});
    fs::remove_all(root_);
  }

  // Queues the requests built by `fill` into the shared state, then runs one pass of the request
  // step over the fixture's tabs. Its effects are visible as soon as it returns.
  void step(const std::function<void(qds::PendingRequests&)>& fill) {
    qds::queue_request(shared_, fill);
    qh::apply_pending_requests(tabs_, active_, shared_, ctx_);
  }
  fs::path prefs_file() const { return quorvane::storage::user_preferences_path(ctx_.config_root); }
  quorvane::model::Preferences stored() const {
    // The system file points at a path that is never created, so the loaded preferences reflect
    // only what the step wrote to the user file.
    return quorvane::storage::load_preferences(ctx_.config_root, root_ / "no-system-file");
  }

  fs::path root_;
  qds::SharedState shared_;
  qh::RequestStepContext ctx_;
  std::vector<qh::Tab> tabs_;
  std::size_t active_ = 0;
  std::vector<LogLine> logs_;
};

// Builds one environment request. With no `tab`, it targets the global map; with a tab id, it
// targets that tab.
qds::EnvRequest env_req(std::map<std::string, std::string> set, std::vector<std::string> unset,
                        std::optional<std::string> tab = std::nullopt) {
  qds::EnvRequest r;
  r.set = std::move(set);
  r.unset = std::move(unset);
  r.tab_id = std::move(tab);
  return r;
}

}  // namespace

// Within one request, sets apply before unsets: A is set, then removed. Unsetting the missing
// ABSENT does nothing. An empty value, as in C, is kept as a variable. The result {B, C, KEEP} is
// both live and stored, with no log lines.
TEST_F(DaemonWideStep, GlobalEnvSetsThenUnsetsInArrivalOrderAndStoresTheMap) {
  qh::set_global_tab_env({{"KEEP", "k"}, {"OLD", "o"}});
  step([](qds::PendingRequests& r) {
    r.env_requests.push_back(env_req({{"A", "1"}, {"B", "x y"}}, {"A", "OLD", "ABSENT"}));
    r.env_requests.push_back(env_req({{"C", ""}}, {}));
  });
  const qh::OrderedEnv want{{"B", "x y"}, {"C", ""}, {"KEEP", "k"}};
  EXPECT_EQ(qh::global_tab_env(), want);
  EXPECT_EQ(stored().tab_env, want);
  EXPECT_TRUE(logs_.empty());
}

// The file is rewritten with the new flag, but keys the step does not own, such as font_family,
// are carried over. Setting the flag back to false is stored too.
TEST_F(DaemonWideStep, ClaudeOnlyIsStoredAndOtherKeysSurvive) {
  fs::create_directories(prefs_file().parent_path());
  std::ofstream(prefs_file()) << R"({"font_family": "Mono", "pty_cols": 100})";
  step([](qds::PendingRequests& r) { r.claude_only_request = true; });
  const auto p = stored();
  EXPECT_TRUE(p.claude_only);
  EXPECT_EQ(p.font_family, std::optional<std::string>("Mono"));
  step([](qds::PendingRequests& r) { r.claude_only_request = false; });
  EXPECT_FALSE(stored().claude_only);
}

// In read-only mode, the in-memory map still changes, but no preference file is ever created.
TEST_F(DaemonWideStep, ReadOnlyChangesMemoryButWritesNothing) {
  ctx_.read_only = true;
  step([](qds::PendingRequests& r) {
    r.env_requests.push_back(env_req({{"A", "1"}}, {}));
    r.claude_only_request = true;
  });
  EXPECT_EQ(qh::global_tab_env(), (qh::OrderedEnv{{"A", "1"}}));
  EXPECT_FALSE(fs::exists(prefs_file()));
}

// An unparseable file makes the save fail. The live map keeps the change, the file stays byte for
// byte as it was, and exactly one warning names the key and the file but never the value.
TEST_F(DaemonWideStep, RefusedSaveKeepsTheChangeAndWarnsWithoutTheValue) {
  fs::create_directories(prefs_file().parent_path());
  std::ofstream(prefs_file()) << "{ not json";
  step([](qds::PendingRequests& r) { r.env_requests.push_back(env_req({{"SECRET", "hunter2"}}, {})); });
  EXPECT_EQ(qh::global_tab_env(), (qh::OrderedEnv{{"SECRET", "hunter2"}}));
  std::stringstream text;
  text << std::ifstream(prefs_file()).rdbuf();
  EXPECT_EQ(text.str(), "{ not json");
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0].level, qh::LogLevel::Warn);
  EXPECT_NE(logs_[0].message.find("tab_env"), std::string::npos) << logs_[0].message;
  EXPECT_NE(logs_[0].message.find(prefs_file().string()), std::string::npos) << logs_[0].message;
  EXPECT_EQ(logs_[0].message.find("hunter2"), std::string::npos) << logs_[0].message;
}

// The request for "t1" changes only that tab's map (A set; B set then unset). The request for the
// unknown tab "gone" changes nothing. Only the global request reaches the stored preferences.
TEST_F(DaemonWideStep, TabEnvRequestsLeaveTheGlobalMapAlone) {
  qh::Tab t;
  t.id = qds::make_shared_text(std::string("t1"));
  t.child_pid = -1;
  tabs_.push_back(std::move(t));
  step([](qds::PendingRequests& r) {
    r.env_requests.push_back(env_req({{"G", "1"}}, {}));
    r.env_requests.push_back(env_req({{"A", "1"}, {"B", "2"}}, {"B"}, "t1"));
    r.env_requests.push_back(env_req({{"Z", "1"}}, {}, "gone"));
  });
  EXPECT_EQ(qh::global_tab_env(), (qh::OrderedEnv{{"G", "1"}}));
  EXPECT_EQ(tabs_[0].tab_env, (std::map<std::string, std::string>{{"A", "1"}}));
  EXPECT_EQ(stored().tab_env, (quorvane::model::StringMap{{"G", "1"}}));
}

// Changes that only grow too large together (each passed its route on its
// own) are caught when applied: the one that would leave a map no program
// can be started with is dropped with a warning, and nothing of it is
// stored; the others apply.
TEST_F(DaemonWideStep, EnvChangesThatWouldBeTooLargeTogetherAreDroppedWhenApplied) {
  qh::Tab tab;
  tab.id = qds::make_shared_text("t1");
  tabs_.push_back(std::move(tab));
  const std::string k100(100000, 'v');
  step([&](qds::PendingRequests& r) {
    r.env_requests.push_back(env_req({{"A", k100}, {"B", k100}, {"C", k100}}, {}));
    // The first request's 300 KB fits. Adding this one would exceed 524288 bytes (512 KiB), so it
    // alone is dropped, and SMALL still applies, leaving A, B, C and SMALL.
    r.env_requests.push_back(env_req({{"D", k100}, {"E", k100}, {"F", k100}}, {}));  // 600 KB together
    r.env_requests.push_back(env_req({{"SMALL", "1"}}, {}));
    r.env_requests.push_back(env_req({{"T", "1"}}, {}, "t1"));
    // One variable over 131072 bytes (128 KiB) is refused for the tab on its own, while the tab's
    // earlier T still applies.
    r.env_requests.push_back(env_req({{"BIG", std::string(140000, 'x')}}, {}, "t1"));
  });
  const auto global = qh::global_tab_env();
  EXPECT_EQ(global.size(), 4u);
  EXPECT_TRUE(global.count("A") && global.count("SMALL") && !global.count("D"));
  EXPECT_EQ(stored().tab_env.size(), 4u);
  EXPECT_EQ(tabs_[0].tab_env, (qh::OrderedEnv{{"T", "1"}}));
  std::vector<std::string> warnings;
  for (const auto& l : logs_) {
    if (l.level == qh::LogLevel::Warn) warnings.push_back(l.message);
  }
  // Exactly two warnings, one per dropped request, in arrival order. The global one reports the
  // whole map's size; the tab one reports the single variable's size.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "headless: environment change dropped: environment too large: the global variables would "
                          "take 600066 bytes, at most 524288",
                          "headless: environment change dropped: environment variable BIG is too long: NAME=VALUE "
                          "takes 140005 bytes, at most 131072"}));
}
