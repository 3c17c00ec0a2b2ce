// The tabs' box counts shared by the sessions that show them: one count per
// box per folder per interval however many ask, made by the folder worker
// on the board's own thread; a box that does not answer keeps its last
// count and is not asked again while its verdict stands.
#include "api_ws/box_board.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/box_workers.h"

namespace quorvane::api_ws {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits for `done`; the bound is a bound, not a measure.
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 60'000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

class BoxBoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qv-box-board-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "outbox");
    fs::create_directories(root_ / "inbox");
    std::ofstream(root_ / "outbox/a") << "a";
    std::ofstream(root_ / "inbox/b") << "b";
    std::ofstream(root_ / "inbox/c") << "c";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  std::shared_ptr<test_support::HandedRequests> handed_ = std::make_shared<test_support::HandedRequests>();
};

TEST_F(BoxBoardTest, OneCountPerBoxPerFolderPerInterval) {
  auto work = std::make_shared<box_worker::BoxWork>(test_support::thread_worker(handed_));
  BoxCountBoard board(work);
  const std::string cwd = root_.string();
  const auto t0 = Clock::now();
  EXPECT_TRUE(board.want(cwd, t0));
  // Many sessions at once: the recount under way is the only one, however
  // long it takes.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(board.want(cwd, t0 + 10ms));
  ASSERT_TRUE(eventually([&] { return board.known(cwd) == BoxTally{1, 2}; }));
  EXPECT_EQ(board.known(cwd, true), (BoxTally{1, 0}));
  EXPECT_EQ(handed_->count(), 2u);
  // Within the interval nobody recounts; after it one does.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(board.want(cwd, t0 + 999ms));
  std::ofstream(root_ / "outbox/new") << "n";
  EXPECT_TRUE(board.want(cwd, t0 + 1s));
  ASSERT_TRUE(eventually([&] { return board.known(cwd) == BoxTally{2, 2}; }));
  EXPECT_EQ(handed_->count(), 4u);
  // Another folder has its own recount.
  EXPECT_TRUE(board.want((root_ / "outbox").string(), t0 + 1s));
}

TEST_F(BoxBoardTest, ABoxThatDoesNotAnswerKeepsItsLastCountAndIsNotAskedWhileStuck) {
  bool hang = false;
  std::mutex mu;
  auto work = std::make_shared<box_worker::BoxWork>(
      test_support::held_worker(handed_,
                                [&](const box_worker::Request& r) {
                                  std::lock_guard<std::mutex> g(mu);
                                  return hang && r.box == "outbox";
                                }),
      100ms);
  BoxCountBoard board(work);
  const std::string cwd = root_.string();
  const auto t0 = Clock::now();
  ASSERT_TRUE(board.want(cwd, t0));
  ASSERT_TRUE(eventually([&] { return board.known(cwd) == BoxTally{1, 2}; }));

  // The outbox stops answering; the inbox still counts.
  {
    std::lock_guard<std::mutex> g(mu);
    hang = true;
  }
  std::ofstream(root_ / "outbox/x") << "x";
  std::ofstream(root_ / "inbox/y") << "y";
  ASSERT_TRUE(board.want(cwd, t0 + 1s));
  ASSERT_TRUE(eventually([&] { return board.known(cwd) == BoxTally{1, 3}; }));
  ASSERT_TRUE(eventually([&] { return work->stuck_folders() == 1u; }));
  const std::size_t asked = handed_->count();
  // While the verdict stands, the outbox is not asked again: only the inbox.
  ASSERT_TRUE(eventually([&] { return board.want(cwd, t0 + 2s); }));
  ASSERT_TRUE(eventually([&] { return handed_->count() == asked + 1; }));
  ASSERT_TRUE(eventually([&] { return board.want(cwd, t0 + 3s); }));
  ASSERT_TRUE(eventually([&] { return handed_->count() == asked + 2; }));
  EXPECT_EQ(board.known(cwd), (BoxTally{1, 3}));
  // Once the stuck child ends and the folder answers, it is counted again.
  {
    std::lock_guard<std::mutex> g(mu);
    hang = false;
  }
  handed_->release();
  ASSERT_TRUE(eventually([&] { return board.want(cwd, t0 + 4s); }));
  ASSERT_TRUE(eventually([&] { return board.known(cwd) == BoxTally{2, 3}; }));
}

TEST_F(BoxBoardTest, WithoutAWorkerNothingIsCounted) {
  BoxCountBoard board(nullptr);
  EXPECT_TRUE(board.want(root_.string(), Clock::now()));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(board.known(root_.string()), (BoxTally{}));
}

// Whether a folder's first counts are known, still coming, or not to be had
// for now: a viewer's first status waits only while they are coming.
TEST_F(BoxBoardTest, FirstCountIsKnownComingOrMissing) {
  using F = BoxCountBoard::FirstCount;
  const std::string cwd = root_.string();
  {
    BoxCountBoard board(std::make_shared<box_worker::BoxWork>(test_support::thread_worker(handed_)));
    EXPECT_EQ(board.first_count(cwd), F::Coming);  // nobody asked yet
    ASSERT_TRUE(board.want(cwd, Clock::now()));
    ASSERT_TRUE(eventually([&] { return board.first_count(cwd) == F::Known; }));
    EXPECT_EQ(board.known(cwd), (BoxTally{1, 2}));
  }
  {
    // A folder that does not answer: coming while its recount waits (the
    // bound is far), missing once the recount ended with nothing counted.
    auto held = std::make_shared<test_support::HandedRequests>();
    BoxCountBoard board(std::make_shared<box_worker::BoxWork>(
        test_support::held_worker(held, [](const box_worker::Request&) { return true; }), 60s));
    ASSERT_TRUE(board.want(cwd, Clock::now()));
    ASSERT_TRUE(eventually([&] { return held->count() == 2u; }));
    EXPECT_EQ(board.first_count(cwd), F::Coming);
    held->release();
    ASSERT_TRUE(eventually([&] { return board.first_count(cwd) == F::Missing; }));
    EXPECT_EQ(board.known(cwd), (BoxTally{}));
  }
  // A board that counts nothing has no first count to wait for.
  EXPECT_EQ(BoxCountBoard(nullptr).first_count(cwd), F::Missing);
}

}  // namespace
}  // namespace quorvane::api_ws
