// Preference changes whose save failed stay pending and are stored once the
// disk allows: by the save tick's retry, by the next save of another
// setting, and at the last attempt of the final save, which says when the
// change is lost. The failure here is real: a file stands where the
// configuration folder should be.
#include "headless/store_preference.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "persist_test_support.h"
#include "storage/preferences.h"

namespace quorvane::headless {
namespace {

namespace fs = std::filesystem;

struct Line {
  LogLevel level;
  std::string message;
  friend bool operator==(const Line&, const Line&) = default;
};

class PreferenceRetry : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "config";
    fs::create_directories(root_);
    std::ofstream(blocker()) << "x";
    sink_ = [this](LogLevel level, std::string_view, const std::string& m) { lines_.push_back({level, m}); };
  }
  fs::path blocker() const { return root_ / "quorvane"; }
  std::string file() const { return storage::user_preferences_path(root_).string(); }
  model::Preferences stored() const { return storage::load_preferences(root_, tmp_.path() / "no-system-file"); }
  bool store(std::string_view key, PreferenceEdit edit) {
    return store_.store(root_, key, edit, LogLevel::Warn,
                        [](std::string_view what, const std::string& cause) {
                          return std::string(what) + " failed: " + cause;
                        },
                        sink_);
  }

  testing::TempRoot tmp_;
  fs::path root_;
  PreferenceStore store_;
  std::vector<Line> lines_;
  LogSink sink_;
};

TEST_F(PreferenceRetry, RefusedChangeIsStoredByTheRetryOnceTheDiskAllows) {
  EXPECT_FALSE(store("tab_env", [](model::Preferences& p) { p.tab_env = {{"DURING", "1"}}; }));
  EXPECT_EQ(store_.pending(root_), std::vector<std::string>{"tab_env"});
  EXPECT_FALSE(store_.retry(root_, false, sink_));
  ASSERT_EQ(lines_.size(), 1u) << "a failing retry says nothing more";
  EXPECT_EQ(lines_[0].level, LogLevel::Warn);

  fs::remove(blocker());
  EXPECT_TRUE(store_.retry(root_, false, sink_));
  EXPECT_EQ(stored().tab_env, (model::StringMap{{"DURING", "1"}}));
  EXPECT_TRUE(store_.pending(root_).empty());
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[1],
            (Line{LogLevel::Info, "preferences: stored tab_env in " + file() + " after an earlier failure"}));
  EXPECT_TRUE(store_.retry(root_, false, sink_));
  EXPECT_EQ(lines_.size(), 2u);
}

TEST_F(PreferenceRetry, TheNextSaveCarriesPendingChangesAndTheNewestEditOfAKeyWins) {
  EXPECT_FALSE(store("claude_only", [](model::Preferences& p) { p.claude_only = true; }));
  EXPECT_FALSE(store("tab_env", [](model::Preferences& p) { p.tab_env = {{"A", "1"}}; }));
  EXPECT_FALSE(store("claude_only", [](model::Preferences& p) { p.claude_only = false; }));
  EXPECT_EQ(store_.pending(root_), (std::vector<std::string>{"tab_env", "claude_only"}));
  fs::remove(blocker());
  EXPECT_TRUE(store("default_tab_limits", [](model::Preferences& p) { p.default_tab_limits.tasks_max = 64; }));
  const model::Preferences p = stored();
  EXPECT_FALSE(p.claude_only);
  EXPECT_EQ(p.tab_env, (model::StringMap{{"A", "1"}}));
  EXPECT_EQ(p.default_tab_limits.tasks_max, 64u);
  EXPECT_TRUE(store_.pending(root_).empty());
  EXPECT_EQ(lines_.back(),
            (Line{LogLevel::Info,
                  "preferences: stored tab_env, claude_only in " + file() + " after an earlier failure"}));
}

// Staged changes are saved together by one save; its failure is said once,
// for every change it holds back, at the most severe of their levels; they
// stay pending together and are stored once the disk allows.
TEST_F(PreferenceRetry, StagedChangesAreSavedTogetherAndAFailureStaysPending) {
  const auto failed = [](std::string kind) {
    return [kind](std::string_view what, const std::string& cause) { return kind + " " + std::string(what) + ": " + cause; };
  };
  for (int i = 0; i < 3; ++i) {
    store_.stage(root_, "tab_env", [i](model::Preferences& p) { p.tab_env = {{"N", std::to_string(i)}}; },
                 LogLevel::Warn, failed("warned"));
  }
  store_.stage(root_, "claude_only", [](model::Preferences& p) { p.claude_only = true; }, LogLevel::Error,
               failed("erred"));
  EXPECT_TRUE(lines_.empty()) << "nothing is saved before save_staged";
  EXPECT_FALSE(store_.save_staged(root_, sink_));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].level, LogLevel::Error);
  EXPECT_EQ(lines_[0].message.rfind("erred tab_env, claude_only: ", 0), 0u) << lines_[0].message;
  EXPECT_EQ(store_.pending(root_), (std::vector<std::string>{"tab_env", "claude_only"}));
  EXPECT_FALSE(store_.save_staged(root_, sink_));
  EXPECT_EQ(lines_.size(), 1u) << "a failure is said once";

  fs::remove(blocker());
  EXPECT_TRUE(store_.retry(root_, false, sink_));
  const model::Preferences p = stored();
  EXPECT_EQ(p.tab_env, (model::StringMap{{"N", "2"}}));
  EXPECT_TRUE(p.claude_only);
  EXPECT_TRUE(store_.pending(root_).empty());
}

// Changes sent one at a time while the file cannot be written, staged and
// saved each on its own, retried meanwhile: the cause is said in one line
// naming every change it holds back, again only when a change joins that no
// line of it named yet; a setting changed again and a retry add no line. A
// new cause is said, and once a save has landed the same cause failing
// again is said again.
TEST_F(PreferenceRetry, AFailureNamesEveryChangeItHoldsBackOncePerCause) {
  const auto failed = [](std::string_view what, const std::string& cause) {
    return std::string(what) + " failed: " + cause;
  };
  // The environment, the default limits and claude-only, each changed
  // again after the others.
  const std::string keys[] = {"tab_env",     "tab_env",           "default_tab_limits", "tab_env",
                              "claude_only", "default_tab_limits", "claude_only",        "tab_env"};
  const auto change_one_at_a_time = [&] {
    std::set<std::string> named;
    int i = 0;
    for (const std::string& key : keys) {
      const std::size_t before = lines_.size();
      store_.stage(root_, key, [i](model::Preferences& p) { p.tab_env = {{"N", std::to_string(i)}}; },
                   LogLevel::Warn, failed);
      EXPECT_FALSE(store_.save_staged(root_, sink_));
      if (++i % 3 == 0) {
        EXPECT_FALSE(store_.retry(root_, false, sink_));
      }
      if (!named.insert(key).second) {
        EXPECT_EQ(lines_.size(), before) << key << " changed again";
        continue;
      }
      ASSERT_EQ(lines_.size(), before + 1) << key;
      EXPECT_EQ(lines_.back().level, LogLevel::Warn);
      std::string all;
      for (const std::string& what : store_.pending(root_)) all += (all.empty() ? "" : ", ") + what;
      EXPECT_EQ(lines_.back().message.rfind(all + " failed: ", 0), 0u) << lines_.back().message;
    }
    EXPECT_EQ(store_.pending(root_).size(), named.size());
  };
  change_one_at_a_time();
  ASSERT_EQ(lines_.size(), 3u);

  // Another cause: the folder is there, but the file is a folder.
  fs::remove(blocker());
  fs::create_directories(storage::user_preferences_path(root_) / "sub");
  EXPECT_FALSE(store("claude_only", [](model::Preferences& p) { p.claude_only = true; }));
  ASSERT_EQ(lines_.size(), 4u);
  EXPECT_NE(lines_[3].message.substr(lines_[3].message.find(": ")), lines_[0].message.substr(lines_[0].message.find(": ")));
  EXPECT_FALSE(store("tab_env", [](model::Preferences& p) { p.tab_env = {{"B", "1"}}; }));
  EXPECT_EQ(lines_.size(), 4u);

  fs::remove_all(storage::user_preferences_path(root_));
  EXPECT_TRUE(store_.retry(root_, false, sink_));
  ASSERT_EQ(lines_.size(), 5u);
  EXPECT_EQ(lines_[4].level, LogLevel::Info);

  fs::remove_all(root_ / "quorvane");
  std::ofstream(blocker()) << "x";
  const std::size_t before = lines_.size();
  change_one_at_a_time();
  EXPECT_EQ(lines_.size(), before + 3) << "after a save landed, the cause is said again";
}

TEST_F(PreferenceRetry, FinalAttemptThatFailsSaysTheChangeIsLost) {
  EXPECT_FALSE(store("tab_env", [](model::Preferences& p) { p.tab_env = {{"A", "1"}}; }));
  EXPECT_FALSE(store_.retry(root_, true, sink_));
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[1].level, LogLevel::Error);
  EXPECT_EQ(lines_[1].message.rfind("preferences: could not store tab_env in " + file() +
                                        " before the daemon stopped; the change is lost: ",
                                    0),
            0u)
      << lines_[1].message;
}

// Another file's pending changes are not this file's.
TEST_F(PreferenceRetry, PendingChangesBelongToTheirFile) {
  EXPECT_FALSE(store("tab_env", [](model::Preferences& p) { p.tab_env = {{"A", "1"}}; }));
  const fs::path other = tmp_.path() / "other";
  EXPECT_TRUE(store_.store(other, "claude_only", [](model::Preferences& p) { p.claude_only = true; }, LogLevel::Warn,
                           [](std::string_view, const std::string& c) { return c; }, sink_));
  EXPECT_TRUE(storage::load_preferences(other, tmp_.path() / "no-system-file").tab_env.empty());
  EXPECT_EQ(store_.pending(root_), std::vector<std::string>{"tab_env"});
}

// The daemon's texts: the leading words stay, the tail promises a retry.
TEST_F(PreferenceRetry, DaemonWarningSaysItWillBeRetried) {
  std::vector<Line> lines;
  const LogSink sink = [&lines](LogLevel level, std::string_view, const std::string& m) {
    lines.push_back({level, m});
  };
  EXPECT_FALSE(store_preference(root_, "tab_env", [](model::Preferences& p) { p.tab_env = {{"A", "1"}}; }, sink));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message.rfind("preferences: could not store tab_env in " + file() + "; it will be retried: ", 0),
            0u)
      << lines[0].message;
  fs::remove(blocker());
  EXPECT_TRUE(daemon_preference_store().retry(root_, false, sink));
  EXPECT_EQ(stored().tab_env, (model::StringMap{{"A", "1"}}));
}

}  // namespace
}  // namespace quorvane::headless
