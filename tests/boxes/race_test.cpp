// A thread keeps swapping a path element for a link to outside the working
// directory while downloads and uploads run: nothing outside is ever read or
// written.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "box_fixture.h"
#include "boxes/box_path.h"
#include "boxes/inbox.h"

namespace quorvane::boxes {
namespace {

using testing::TempTree;
namespace fs = std::filesystem;

// How long each race test loops; the swapper runs for the same span, so a longer time gives more
// interleavings of swaps and accesses.
constexpr auto kRaceTime = std::chrono::milliseconds(600);

// Exchanges `a` and `b` atomically, over and over, until `stop`.
void swapper(const fs::path& a, const fs::path& b, const std::atomic<bool>& stop, std::atomic<int>& swaps) {
  while (!stop.load()) {
    // RENAME_EXCHANGE swaps the two names in one step, so neither path is ever missing; an
    // exchange that fails is simply tried again on the next pass and not counted.
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) swaps.fetch_add(1);
  }
}

TEST(BoxRace, DownloadsNeverReadOutside) {
  TempTree t;
  const std::string cwd = t.path("w").string();
  t.write("w/outbox/sub/f.txt", "inside");
  t.write("elsewhere/f.txt", "outside");
  t.link("w/outbox/alt", t.path("elsewhere"));

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  // Exchanging sub with alt makes outbox/sub alternate between the real folder and the link to
  // elsewhere, whose f.txt holds "outside".
  std::thread swap_thread(swapper, t.path("w/outbox/sub"), t.path("w/outbox/alt"), std::cref(stop), std::ref(swaps));
  int served = 0, refused = 0;
  const auto end = std::chrono::steady_clock::now() + kRaceTime;
  while (std::chrono::steady_clock::now() < end) {
    // A refusal from either the check or the open is an allowed outcome; only content read from
    // outside fails the test.
    auto checked = check_box_path(cwd, "outbox/sub/f.txt");
    if (std::holds_alternative<BoxRefusal>(checked)) {
      ++refused;
      continue;
    }
    auto opened = open_box_file(std::get<BoxPath>(checked));
    if (std::holds_alternative<BoxRefusal>(opened)) {
      ++refused;
      continue;
    }
    char buf[16] = {};
    const ssize_t n = ::read(std::get<OpenedFile>(opened).fd.get(), buf, sizeof buf);
    // Whatever is read must be the inside file's text; "outside" here would mean the path went
    // through the swapped-in link. A failed read (n below 1) gives the empty string and fails too.
    ASSERT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "inside");
    ++served;
  }
  stop = true;
  swap_thread.join();
  // Both counts must be positive, so the test shows the race really happened and at least one
  // download got through.
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(served, 0);
  (void)refused;
}

TEST(BoxRace, UploadsNeverWriteOutside) {
  TempTree t;
  const std::string cwd = t.path("w").string();
  fs::create_directories(t.path("w/inbox"));
  fs::create_directories(t.path("elsewhere"));
  t.link("w/alt", t.path("elsewhere"));

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  // w/inbox trades places with the link w/alt, so the name inbox alternates between the real
  // folder and a link to elsewhere.
  std::thread swap_thread(swapper, t.path("w/inbox"), t.path("w/alt"), std::cref(stop), std::ref(swaps));
  int stored = 0;
  const auto end = std::chrono::steady_clock::now() + kRaceTime;
  while (std::chrono::steady_clock::now() < end) {
    auto inbox = open_inbox(cwd);
    // A refused inbox, met while the link sits at its name, is expected; the loop just tries
    // again.
    if (std::holds_alternative<BoxRefusal>(inbox)) continue;
    if (std::holds_alternative<std::monostate>(write_inbox_file(std::get<OpenedInbox>(inbox).fd.get(), "up.txt", "x"))) {
      ++stored;
    }
  }
  stop = true;
  swap_thread.join();
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(stored, 0);
  // Every stored write must have landed in the real inbox; any file in elsewhere means a write
  // escaped the cwd.
  EXPECT_TRUE(fs::is_empty(t.path("elsewhere")));
}

}  // namespace
}  // namespace quorvane::boxes
