// The watch over the tabs' folders, with the look processes and the mount
// table replaced: the test says what each check process finds, holds a
// folder that does not answer, and changes the mount table.
#include "headless/folder_watch.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "lib/reaper_reports.h"

namespace quorvane::headless {
namespace {

using namespace std::chrono_literals;
using A = lib::FolderLook::Answer;

// The check processes the watch starts: each keeps the links it was given
// and the test's end of its socket.
struct FakeChecks {
  std::mutex mu;
  std::condition_variable changed;
  struct Started {
    std::vector<std::string> links;
    lib::UniqueFd theirs;
  };
  std::vector<Started> started;

  lib::Result<lib::UniqueFd> start(const std::vector<std::string>& links) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return lib::make_error("socketpair");
    std::lock_guard<std::mutex> g(mu);
    started.push_back(Started{links, lib::UniqueFd(ends[1])});
    changed.notify_all();
    return lib::UniqueFd(ends[0]);
  }
  std::size_t count() {
    std::lock_guard<std::mutex> g(mu);
    return started.size();
  }
  // Waits until `n` processes were started; their links.
  std::vector<std::string> links_of(std::size_t i) {
    std::unique_lock<std::mutex> g(mu);
    changed.wait_for(g, 60s, [&] { return started.size() > i; });
    return started.size() > i ? started[i].links : std::vector<std::string>{};
  }
  // Process `i` says it found the folder at `place` there.
  void reached(std::size_t i, std::uint32_t place, const std::string& path) {
    std::string record(reinterpret_cast<const char*>(&place), sizeof place);
    record.push_back(static_cast<char>(lib::FolderLookWord::reached));
    const lib::FolderLookFound id{8, 1, 100 + place};
    record.append(reinterpret_cast<const char*>(&id), sizeof id);
    record.append(path);
    std::lock_guard<std::mutex> g(mu);
    ASSERT_EQ(::send(started[i].theirs.get(), record.data(), record.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(record.size()));
  }
  void end(std::size_t i) {
    std::lock_guard<std::mutex> g(mu);
    started[i].theirs.reset();
  }
};

// A mount table the test changes: its text, and an eventfd it signals.
struct FakeMounts {
  std::mutex mu;
  std::condition_variable read;
  std::string text = "1 0 8:1 / / rw - ext4 /dev/root rw\n";
  int event = -1;
  int reads = 0;
  // Waits until the watch read the table as it was first.
  void first_read() {
    std::unique_lock<std::mutex> g(mu);
    ASSERT_TRUE(read.wait_for(g, 60s, [&] { return reads > 0; }));
  }
  void set(std::string t) {
    {
      std::lock_guard<std::mutex> g(mu);
      text = std::move(t);
    }
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(event, &one, sizeof one), 8);
  }
};

class Watch : public ::testing::Test {
 protected:
  void SetUp() override {
    FolderWatch::Seams seams;
    seams.start = [this](const std::vector<std::string>& links) { return checks_.start(links); };
    seams.open_mounts = [this] {
      lib::UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      std::lock_guard<std::mutex> g(mounts_.mu);
      mounts_.event = fd.get();
      return fd;
    };
    seams.mounts_changed = POLLIN;
    seams.read_mounts = [this](int fd) -> std::optional<std::string> {
      std::uint64_t n;
      (void)!::read(fd, &n, sizeof n);
      std::lock_guard<std::mutex> g(mounts_.mu);
      ++mounts_.reads;
      mounts_.read.notify_all();
      return mounts_.text;
    };
    seams.bound = 200ms;
    watch_ = std::make_unique<FolderWatch>(std::move(seams), [this] {
      std::lock_guard<std::mutex> g(mu_);
      ++wakes_;
      woken_.notify_all();
    });
    mounts_.first_read();
  }
  void TearDown() override { watch_.reset(); }

  // Takes the news until `enough` says it has what it waits for.
  FolderNews news_until(const std::function<bool(const FolderNews&)>& enough) {
    FolderNews all;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      FolderNews n = watch_->take();
      for (auto& v : n.verdicts) all.verdicts.push_back(std::move(v));
      for (auto& m : n.mounts) all.mounts.push_back(std::move(m));
      for (auto& r : n.released) all.released.push_back(std::move(r));
      for (auto& i : n.mismatches) all.mismatches.push_back(i);
      if (enough(all)) return all;
      std::unique_lock<std::mutex> g(mu_);
      woken_.wait_for(g, 50ms);
    }
    ADD_FAILURE() << "the news never came";
    return all;
  }
  static FolderAsk ask(pid_t program, std::string text, std::uint64_t seq) {
    return FolderAsk{"tab-" + std::to_string(program), program, text, "/proc/" + std::to_string(program) + "/cwd",
                     seq};
  }

  FakeChecks checks_;
  FakeMounts mounts_;
  std::mutex mu_;
  std::condition_variable woken_;
  int wakes_ = 0;
  std::unique_ptr<FolderWatch> watch_;
};

// Folders under one mount are checked in one process, in the order asked;
// folders under another mount in a process of their own.
TEST_F(Watch, FoldersAreCheckedOneProcessPerMount) {
  mounts_.set("1 0 8:1 / / rw - ext4 /dev/root rw\n2 1 0:40 / /mnt/net rw - fuse x rw\n");
  (void)news_until([](const FolderNews& n) { return n.mounts == std::vector<std::string>{"/mnt/net"}; });
  watch_->ask({ask(1, "/home/a", 1), ask(2, "/mnt/net/b", 2), ask(3, "/tmp", 3)});
  const std::vector<std::string> first = checks_.links_of(0);
  const std::vector<std::string> second = checks_.links_of(1);
  EXPECT_EQ(first, (std::vector<std::string>{"/proc/1/cwd", "/proc/3/cwd"}));
  EXPECT_EQ(second, (std::vector<std::string>{"/proc/2/cwd"}));
  checks_.reached(0, 0, "/home/a");
  checks_.reached(1, 0, "/mnt/net/b");
  checks_.reached(0, 1, "/tmp");
  const FolderNews n = news_until([](const FolderNews& n) { return n.verdicts.size() == 3; });
  for (const FolderVerdict& v : n.verdicts) {
    EXPECT_EQ(v.found.answer, A::kReached) << v.text;
    EXPECT_EQ(v.found.path, v.text);
    EXPECT_EQ(v.tab, "tab-" + std::to_string(v.program));
  }
  EXPECT_EQ(checks_.count(), 2u);
}

// A folder that does not answer in its bound is answered "no answer" and
// holds its process alone: the folders after it are checked in a new one,
// the same path of the same shell is answered at once without a process
// while the look lasts, another path of that shell is looked at at once,
// and the end of the stuck look is told.
TEST_F(Watch, AFolderThatDoesNotAnswerHoldsOnlyItsOwnPathAndShell) {
  watch_->ask({ask(1, "/w/a", 1), ask(1, "/w/hung", 2), ask(2, "/w/b", 3)});
  ASSERT_EQ(checks_.links_of(0).size(), 3u);
  checks_.reached(0, 0, "/w/a");
  // Place 1 never answers: after its bound, place 2 goes on elsewhere.
  EXPECT_EQ(checks_.links_of(1), std::vector<std::string>{"/proc/2/cwd"});
  checks_.reached(1, 0, "/w/b");
  FolderNews n = news_until([](const FolderNews& n) { return n.verdicts.size() == 3; });
  ASSERT_EQ(n.verdicts.size(), 3u);
  EXPECT_EQ(n.verdicts[0].found.answer, A::kReached);
  EXPECT_EQ(n.verdicts[1].text, "/w/hung");
  EXPECT_EQ(n.verdicts[1].found.answer, A::kNoAnswer);
  EXPECT_TRUE(n.verdicts[1].held) << "its end is told";
  EXPECT_EQ(n.verdicts[2].found.answer, A::kReached);

  // The same path and shell again: "no answer" at once, no process.
  watch_->ask({ask(1, "/w/hung", 4)});
  n = news_until([](const FolderNews& n) { return !n.verdicts.empty(); });
  EXPECT_EQ(n.verdicts[0].seq, 4u);
  EXPECT_EQ(n.verdicts[0].found.answer, A::kNoAnswer);
  EXPECT_TRUE(n.verdicts[0].held);
  EXPECT_EQ(checks_.count(), 2u);
  // Another path of the same shell, and the same path of another shell:
  // looked at.
  watch_->ask({ask(1, "/w/c", 5), ask(3, "/w/hung", 6)});
  EXPECT_EQ(checks_.links_of(2), (std::vector<std::string>{"/proc/1/cwd", "/proc/3/cwd"}));
  checks_.reached(2, 0, "/w/c");
  n = news_until([](const FolderNews& n) { return !n.verdicts.empty(); });
  EXPECT_EQ(n.verdicts[0].seq, 5u);
  EXPECT_EQ(n.verdicts[0].found.answer, A::kReached);

  // The stuck look answers at last: its path may be asked about again.
  checks_.reached(0, 1, "/w/hung");
  n = news_until([](const FolderNews& n) { return !n.released.empty(); });
  ASSERT_EQ(n.released.size(), 1u);
  EXPECT_EQ(n.released[0].program, 1);
  EXPECT_EQ(n.released[0].text, "/w/hung");
  watch_->ask({ask(1, "/w/hung", 7)});
  EXPECT_EQ(checks_.links_of(3), std::vector<std::string>{"/proc/1/cwd"});
}

// Folders of one mount that stop answering one after another never cost
// the one behind them a bound each: the folders after a stuck one go on
// halved between two processes.
TEST_F(Watch, TheFoldersAfterAStuckOneGoOnHalved) {
  watch_->ask({ask(1, "/w/1", 1), ask(2, "/w/2", 2), ask(3, "/w/3", 3), ask(4, "/w/4", 4), ask(5, "/w/5", 5)});
  ASSERT_EQ(checks_.links_of(0).size(), 5u);
  EXPECT_EQ(checks_.links_of(1), (std::vector<std::string>{"/proc/2/cwd", "/proc/3/cwd"}));
  EXPECT_EQ(checks_.links_of(2), (std::vector<std::string>{"/proc/4/cwd", "/proc/5/cwd"}));
  checks_.reached(2, 0, "/w/4");
  checks_.reached(2, 1, "/w/5");
  // The second process stops answering too, in its own time: each folder's
  // verdict is looked up by its path.
  auto answer_of = [](const FolderNews& n, const std::string& text) -> std::optional<A> {
    for (const FolderVerdict& v : n.verdicts) {
      if (v.text == text) return v.found.answer;
    }
    return std::nullopt;
  };
  const FolderNews n =
      news_until([&](const FolderNews& n) { return answer_of(n, "/w/4") && answer_of(n, "/w/5"); });
  EXPECT_EQ(answer_of(n, "/w/1"), A::kNoAnswer);
  EXPECT_EQ(answer_of(n, "/w/4"), A::kReached);
  EXPECT_EQ(answer_of(n, "/w/5"), A::kReached);
}

// A check that ends before it answered every folder answers the rest "no
// answer", holding nothing.
TEST_F(Watch, ACheckThatEndsEarlyAnswersTheRestWithoutHoldingThem) {
  watch_->ask({ask(1, "/w/a", 1), ask(2, "/w/b", 2)});
  ASSERT_EQ(checks_.links_of(0).size(), 2u);
  checks_.reached(0, 0, "/w/a");
  checks_.end(0);
  FolderNews n = news_until([](const FolderNews& n) { return n.verdicts.size() == 2; });
  EXPECT_EQ(n.verdicts[1].found.answer, A::kNoAnswer);
  EXPECT_FALSE(n.verdicts[1].held) << "no end will be told of it";
  watch_->ask({ask(2, "/w/b", 3)});
  EXPECT_EQ(checks_.links_of(1), std::vector<std::string>{"/proc/2/cwd"});
}

// The mount table is told as the mount points that changed, and a files
// route's finding as the identity it held.
TEST_F(Watch, MountChangesAndFindingsAreTold) {
  mounts_.set("1 0 8:1 / / rw - ext4 /dev/root rw\n7 1 0:50 / /w/over\\040it rw - tmpfs t rw\n");
  FolderNews n = news_until([](const FolderNews& n) { return !n.mounts.empty(); });
  EXPECT_EQ(n.mounts, std::vector<std::string>{"/w/over it"});
  mounts_.set("1 0 8:1 / / rw - ext4 /dev/root rw\n");
  n = news_until([](const FolderNews& n) { return !n.mounts.empty(); });
  EXPECT_EQ(n.mounts, std::vector<std::string>{"/w/over it"});
  watch_->identity_differs(lib::FolderIdentity{5, 6});
  EXPECT_TRUE(watch_->news_waiting());
  n = watch_->take();
  EXPECT_EQ(n.mismatches, std::vector<lib::FolderIdentity>{lib::FolderIdentity({5, 6})});
  EXPECT_EQ(checks_.count(), 0u) << "nothing of this is a look";
}

}  // namespace
}  // namespace quorvane::headless
