// The tabs' box counts shared by the sessions that show them: one look and
// one walk per folder per interval however many ask, and no walk of a
// folder whose look did not enter it.
#include "api_ws/box_board.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/reaper_reports.h"
#include "support/fake_looks.h"

namespace quorvane::api_ws {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


class BoxBoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.answer = true;  // each look enters its folder at once, unless a test says otherwise
    root_ = fs::temp_directory_path() / ("qv-box-board-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "outbox");
    fs::create_directories(root_ / "inbox");
    std::ofstream(root_ / "outbox/a") << "a";
    std::ofstream(root_ / "inbox/b") << "b";
    std::ofstream(root_ / "inbox/c") << "c";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::shared_ptr<BoxCountBoard> board(std::chrono::milliseconds bound = lib::kFolderAnswerBound) {
    looks_ = std::make_unique<lib::FolderLooks>(
        lib::FolderLooks::Seams{[this](const std::string& p) { return fake_.start(p); }});
    return std::make_shared<BoxCountBoard>(
        looks_.get(),
        [this](const std::string& cwd) {
          ++walks_;
          return walk_box_tally(cwd);
        },
        bound);
  }
  // Waits for the recount's look to settle; the bound is a bound, not a
  // measure.
  static void settle(const BoxCountBoard::Recount& r) {
    for (int i = 0; i < 60'000 && !r.settled(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(r.settled());
  }

  fs::path root_;
  test_support::FakeLooks fake_;
  std::unique_ptr<lib::FolderLooks> looks_;
  std::atomic<int> walks_{0};
};

TEST_F(BoxBoardTest, OneLookAndOneWalkPerFolderPerInterval) {
  auto b = board();
  const std::string cwd = root_.string();
  const auto t0 = Clock::now();
  auto first = b->claim(cwd, t0);
  ASSERT_TRUE(first);
  // Many sessions at once: the recount under way is the only one.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(b->claim(cwd, t0 + 10ms));
  // However long it takes.
  EXPECT_FALSE(b->claim(cwd, t0 + 5s));
  settle(*first);
  EXPECT_TRUE(first->entered());
  b->walk(*first);
  first.reset();
  EXPECT_EQ(b->known(cwd), (BoxTally{1, 2}));
  EXPECT_EQ(b->known(cwd, true), (BoxTally{1, 0}));
  // Within the interval nobody recounts; after it one does.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(b->claim(cwd, t0 + 999ms));
  auto second = b->claim(cwd, t0 + 1s);
  ASSERT_TRUE(second);
  EXPECT_FALSE(b->claim(cwd, t0 + 1s));
  EXPECT_EQ(fake_.count(), 2u);
  EXPECT_EQ(walks_.load(), 1);
  // Another folder has its own recount.
  EXPECT_TRUE(b->claim((root_ / "outbox").string(), t0 + 1s));
}

TEST_F(BoxBoardTest, FolderThatDoesNotAnswerIsNotWalkedNorLookedIntoAgainWhileStuck) {
  fake_.answer = false;
  auto b = board(50ms);
  const std::string cwd = root_.string();
  const auto t0 = Clock::now();
  auto first = b->claim(cwd, t0);
  ASSERT_TRUE(first);
  settle(*first);
  EXPECT_FALSE(first->entered());
  b->walk(*first);
  first.reset();
  EXPECT_EQ(walks_.load(), 0);
  EXPECT_EQ(b->known(cwd), (BoxTally{}));
  // The stuck look is the folder's verdict: the next recount's look answers
  // at once, without a look of its own.
  auto second = b->claim(cwd, t0 + 1s);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->settled());
  EXPECT_FALSE(second->entered());
  EXPECT_EQ(fake_.count(), 1u);
}

TEST_F(BoxBoardTest, WithoutLooksFoldersAreWalked) {
  auto b = std::make_shared<BoxCountBoard>(nullptr);
  auto r = b->claim(root_.string(), Clock::now());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->settled());
  b->walk(*r);
  EXPECT_EQ(b->known(root_.string()), (BoxTally{1, 2}));
}

// Whether a folder's first counts are known, still coming, or not to be had
// for now: a viewer's first status waits only while they are coming.
TEST_F(BoxBoardTest, FirstCountIsKnownComingOrMissing) {
  using F = BoxCountBoard::FirstCount;
  const auto t0 = Clock::now();
  {
    auto b = board();
    const std::string cwd = root_.string();
    EXPECT_EQ(b->first_count(cwd), F::Coming);  // nobody asked yet
    auto r = b->claim(cwd, t0);
    ASSERT_TRUE(r);
    EXPECT_EQ(b->first_count(cwd), F::Coming);  // under way
    settle(*r);
    b->walk(*r);
    EXPECT_EQ(b->first_count(cwd), F::Known);
    r.reset();
    EXPECT_EQ(b->first_count(cwd), F::Known);
  }
  {
    fake_.answer = false;
    auto b = board(50ms);
    const std::string cwd = root_.string();
    auto r = b->claim(cwd, t0);
    ASSERT_TRUE(r);
    settle(*r);
    b->walk(*r);
    EXPECT_EQ(b->first_count(cwd), F::Coming);  // its recount is still under way
    r.reset();
    EXPECT_EQ(b->first_count(cwd), F::Missing);
    auto again = b->claim(cwd, t0 + 1s);
    ASSERT_TRUE(again);
    EXPECT_EQ(b->first_count(cwd), F::Coming);
  }
}

}  // namespace
}  // namespace quorvane::api_ws
