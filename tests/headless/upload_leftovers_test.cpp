// The start-up sweep of unfinished uploads runs off the caller's thread: a
// folder on a mount that never answers holds neither the start nor the stop.
#include "headless/upload_leftovers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvane::headless {
namespace {

model::SavedState saved_with(const std::vector<std::optional<std::string>>& cwds) {
  model::SavedState saved;
  for (const auto& cwd : cwds) {
    model::TabState tab;
    tab.cwd = cwd;
    saved.tabs.push_back(tab);
  }
  return saved;
}

TEST(UploadLeftoverSweep, EachSavedFolderOnceInOrder) {
  EXPECT_EQ(upload_leftover_folders(saved_with({"/b", std::nullopt, "/a", "", "/b", "/c"})),
            (std::vector<std::string>{"/b", "/a", "/c"}));
}

TEST(UploadLeftoverSweep, AFolderThatNeverAnswersHoldsOnlyTheSweep) {
  // Bounds of the waits below, never measures: the stand-in for the stuck
  // folder is let go by this thread once the start has returned.
  static constexpr auto kBound = std::chrono::seconds(120);
  struct Seen {
    std::mutex mu;
    std::vector<std::string> folders;
    bool released_in_time = false;
  };
  auto seen = std::make_shared<Seen>();
  auto release = std::make_shared<std::promise<void>>();
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  SweepInbox sweep = [seen, released, done](const std::string& cwd) {
    if (cwd == "/stuck") {
      const bool in_time = released.wait_for(kBound) == std::future_status::ready;
      std::lock_guard<std::mutex> g(seen->mu);
      seen->released_in_time = in_time;
    }
    {
      std::lock_guard<std::mutex> g(seen->mu);
      seen->folders.push_back(cwd);
    }
    if (cwd == "/last") done->set_value();
    return boxes::UploadLeftovers{};
  };
  auto finished = done->get_future();
  start_upload_leftover_sweep({"/stuck", "/last"}, sweep);
  // Only a start that returned while the folder hangs gets here in time.
  release->set_value();
  ASSERT_EQ(finished.wait_for(kBound), std::future_status::ready);
  std::lock_guard<std::mutex> g(seen->mu);
  EXPECT_TRUE(seen->released_in_time);
  EXPECT_EQ(seen->folders, (std::vector<std::string>{"/stuck", "/last"}));
}

}  // namespace
}  // namespace quorvane::headless
