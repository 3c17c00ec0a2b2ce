// The watch over the tabs' folders, with the look processes, the mount
// table and the clock replaced: the test says what each check process
// finds, holds a folder that does not answer, changes the mount table, and
// moves the clock the bounds are judged by.
#include "headless/folder_watch.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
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
    std::uint64_t clock_reads = 0;  // the watch's clock readings before it
  };
  std::vector<Started> started;
  std::function<std::uint64_t()> clock_reads;

  lib::Result<lib::UniqueFd> start(const std::vector<std::string>& links) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return lib::make_error("socketpair");
    const std::uint64_t reads = clock_reads ? clock_reads() : 0;
    std::lock_guard<std::mutex> g(mu);
    started.push_back(Started{links, lib::UniqueFd(ends[1]), reads});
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
    said(i, place, lib::FolderLookWord::reached, path);
  }
  // Process `i` says `word` of the folder at `place`, the shell's folder
  // being on device 8:1.
  void said(std::size_t i, std::uint32_t place, lib::FolderLookWord word, const std::string& path) {
    std::string record(reinterpret_cast<const char*>(&place), sizeof place);
    record.push_back(static_cast<char>(word));
    const lib::FolderLookFound id{8, 1, 100 + place};
    record.append(reinterpret_cast<const char*>(&id), sizeof id);
    record.append(path);
    std::lock_guard<std::mutex> g(mu);
    ASSERT_EQ(::send(started[i].theirs.get(), record.data(), record.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(record.size()));
  }
  // Waits until `n` folders were given to the processes started; every
  // process's links, in the order started.
  std::vector<std::string> all_links(std::size_t n) {
    std::unique_lock<std::mutex> g(mu);
    std::vector<std::string> out;
    changed.wait_for(g, 60s, [&] {
      out.clear();
      for (const Started& s : started) out.insert(out.end(), s.links.begin(), s.links.end());
      return out.size() >= n;
    });
    return out;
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

// The clock the watch judges its bounds by: it moves only when the test
// moves it.
struct FakeClock {
  std::mutex mu;
  std::condition_variable read;
  FolderWatch::Clock::time_point at = FolderWatch::Clock::time_point{} + 1000h;
  std::uint64_t reads = 0;  // how often the watch read it
  FolderWatch::Clock::time_point now() {
    std::lock_guard<std::mutex> g(mu);
    ++reads;
    read.notify_all();
    return at;
  }
  std::uint64_t readings() {
    std::lock_guard<std::mutex> g(mu);
    return reads;
  }
  // Waits until the watch read the clock more than `n` times.
  void read_after(std::uint64_t n) {
    std::unique_lock<std::mutex> g(mu);
    read.wait_for(g, 60s, [&] { return reads > n; });
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> g(mu);
    at += d;
  }
};

constexpr std::chrono::milliseconds kBound = 2s;

class Watch : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void start() {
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
    seams.bound = kBound;
    seams.now = [this] { return clock_.now(); };
    checks_.clock_reads = [this] { return clock_.readings(); };
    watch_ = std::make_unique<FolderWatch>(std::move(seams), [this] {
      std::lock_guard<std::mutex> g(mu_);
      ++wakes_;
      woken_.notify_all();
    });
    mounts_.first_read();
  }
  void TearDown() override { watch_.reset(); }

  // The links of process `i`, once the watch has read its clock after
  // starting it (its bound counts from that reading, which a move of the
  // clock must not come before).
  std::vector<std::string> started_links(std::size_t i) {
    std::vector<std::string> links = checks_.links_of(i);
    std::uint64_t before = 0;
    {
      std::lock_guard<std::mutex> g(checks_.mu);
      if (checks_.started.size() > i) before = checks_.started[i].clock_reads;
    }
    clock_.read_after(before);
    return links;
  }
  // Moves the watch's clock on.
  void advance(std::chrono::milliseconds d) {
    clock_.advance(d);
    watch_->tick();
  }
  // Changes the mount table and moves the clock on until the watch read it
  // (it reads only once the change has settled); what changed.
  std::vector<std::string> remount(std::string text) { return remount_news(std::move(text)).mounts; }
  // The same, with all the news up to that reading's.
  FolderNews remount_news(std::string text) {
    const int before = reads();
    mounts_.set(std::move(text));
    FolderNews all;
    for (int i = 0; i < 600 && reads() == before; ++i) {
      advance(kMountReadGap);
      std::unique_lock<std::mutex> g(mounts_.mu);
      mounts_.read.wait_for(g, 100ms, [&] { return mounts_.reads != before; });
    }
    EXPECT_EQ(reads(), before + 1) << "one reading for the change";
    return news_until([](const FolderNews& n) { return !n.mounts.empty(); });
  }
  int reads() {
    std::lock_guard<std::mutex> g(mounts_.mu);
    return mounts_.reads;
  }
  int wakes() {
    std::lock_guard<std::mutex> g(mu_);
    return wakes_;
  }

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
      for (auto& r : n.rechecks) all.rechecks.push_back(std::move(r));
      for (auto& r : n.refused) all.refused.push_back(std::move(r));
      if (enough(all)) return all;
      std::unique_lock<std::mutex> g(mu_);
      woken_.wait_for(g, 50ms);
    }
    ADD_FAILURE() << "the news never came";
    return all;
  }
  static FolderAsk ask(pid_t program, std::string text, std::uint64_t seq, AskWhy why = AskWhy::kOther) {
    return FolderAsk{"tab-" + std::to_string(program), program, text, "/proc/" + std::to_string(program) + "/cwd",
                     seq, why};
  }

  FakeChecks checks_;
  FakeMounts mounts_;
  FakeClock clock_;
  std::mutex mu_;
  std::condition_variable woken_;
  int wakes_ = 0;
  std::unique_ptr<FolderWatch> watch_;
};

// Folders under one mount are checked side by side in one process, in the
// order asked; a few folders under another mount in a process of their
// own.
TEST_F(Watch, FoldersOfOneMountAreCheckedSideBySide) {
  EXPECT_EQ(remount("1 0 8:1 / / rw - ext4 /dev/root rw\n2 1 0:40 / /mnt/net rw - fuse x rw\n"),
            std::vector<std::string>{"/mnt/net"});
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
// while the look lasts, another path of that shell is looked at at once.
// When the stuck look answers at last, its answer is the verdict on the ask
// it was started for, and nothing is asked again; one that ends without an
// answer frees its path to be asked about again.
TEST_F(Watch, AFolderThatDoesNotAnswerHoldsOnlyItsOwnPathAndShell) {
  watch_->ask({ask(1, "/w/a", 1), ask(1, "/w/hung", 2), ask(2, "/w/b", 3)});
  ASSERT_EQ(checks_.links_of(0).size(), 3u);
  checks_.reached(0, 0, "/w/a");
  FolderNews n = news_until([](const FolderNews& n) { return n.verdicts.size() == 1; });
  EXPECT_EQ(n.verdicts[0].found.answer, A::kReached);
  // Nothing is stuck before its bound has passed.
  advance(kBound - 1ms);
  watch_->ask({ask(4, "/w/d", 4)});
  EXPECT_EQ(checks_.links_of(1), std::vector<std::string>{"/proc/4/cwd"});
  checks_.reached(1, 0, "/w/d");
  n = news_until([](const FolderNews& n) { return n.verdicts.size() == 1; });
  EXPECT_EQ(n.verdicts[0].seq, 4u);
  // Once it has, place 1 is stuck and place 2 goes on elsewhere.
  advance(1ms);
  EXPECT_EQ(checks_.links_of(2), std::vector<std::string>{"/proc/2/cwd"});
  checks_.reached(2, 0, "/w/b");
  n = news_until([](const FolderNews& n) { return n.verdicts.size() == 2; });
  ASSERT_EQ(n.verdicts.size(), 2u);
  EXPECT_EQ(n.verdicts[0].text, "/w/hung");
  EXPECT_EQ(n.verdicts[0].found.answer, A::kNoAnswer);
  EXPECT_TRUE(n.verdicts[0].held) << "its end is told";
  EXPECT_EQ(n.verdicts[1].found.answer, A::kReached);

  // The same path and shell again: "no answer" at once, no process.
  watch_->ask({ask(1, "/w/hung", 5)});
  n = news_until([](const FolderNews& n) { return !n.verdicts.empty(); });
  EXPECT_EQ(n.verdicts[0].seq, 5u);
  EXPECT_EQ(n.verdicts[0].found.answer, A::kNoAnswer);
  EXPECT_TRUE(n.verdicts[0].held);
  EXPECT_EQ(checks_.count(), 3u);
  // Another path of the same shell, and the same path of another shell:
  // looked at.
  watch_->ask({ask(1, "/w/c", 6), ask(3, "/w/hung", 7)});
  EXPECT_EQ(checks_.links_of(3), (std::vector<std::string>{"/proc/1/cwd", "/proc/3/cwd"}));
  checks_.reached(3, 0, "/w/c");
  n = news_until([](const FolderNews& n) { return !n.verdicts.empty(); });
  EXPECT_EQ(n.verdicts[0].seq, 6u);
  EXPECT_EQ(n.verdicts[0].found.answer, A::kReached);
  // The other shell's look at /w/hung does not answer in its bound either.
  advance(kBound);
  n = news_until([](const FolderNews& n) { return !n.verdicts.empty(); });
  EXPECT_EQ(n.verdicts[0].seq, 7u);
  EXPECT_TRUE(n.verdicts[0].held);

  // The first stuck look answers at last, long after its bound: that
  // answer is the verdict on the ask it was started for.
  advance(10 * kBound);
  checks_.reached(0, 1, "/w/hung");
  n = news_until([](const FolderNews& n) { return !n.verdicts.empty(); });
  ASSERT_EQ(n.verdicts.size(), 1u);
  EXPECT_TRUE(n.verdicts[0].late);
  EXPECT_EQ(n.verdicts[0].seq, 2u);
  EXPECT_EQ(n.verdicts[0].program, 1);
  EXPECT_EQ(n.verdicts[0].text, "/w/hung");
  EXPECT_EQ(n.verdicts[0].found.answer, A::kReached);
  EXPECT_TRUE(n.released.empty()) << "an answer is no end to ask again after";
  // The path is free again: a new ask (something changed) gets a look.
  watch_->ask({ask(1, "/w/hung", 8)});
  EXPECT_EQ(checks_.links_of(4), std::vector<std::string>{"/proc/1/cwd"});

  // The other shell's stuck look ends without an answer: its end is told,
  // and that path may be asked about again.
  checks_.end(3);
  n = news_until([](const FolderNews& n) { return !n.released.empty(); });
  ASSERT_EQ(n.released.size(), 1u);
  EXPECT_EQ(n.released[0].program, 3);
  EXPECT_EQ(n.released[0].text, "/w/hung");
  EXPECT_TRUE(n.verdicts.empty());
}

// One round of asks about folders under many mounts (a change above
// hundreds of tabs, each in a mount of its own) is shared among a few
// processes, the folders of one mount side by side.
TEST_F(Watch, FoldersUnderManyMountsShareAFewProcesses) {
  std::string table = "1 0 8:1 / / rw - ext4 /dev/root rw\n";
  std::vector<FolderAsk> asks;
  for (int i = 0; i < 100; ++i) {
    table += std::to_string(10 + i) + " 1 0:40 / /p/t" + std::to_string(i) + " rw - tmpfs t rw\n";
    asks.push_back(ask(1000 + i, "/p/t" + std::to_string(i) + "/w", 1 + static_cast<std::uint64_t>(i)));
  }
  (void)remount(table);
  watch_->ask(std::move(asks));
  const std::vector<std::string> links = checks_.all_links(100);
  EXPECT_LE(checks_.count(), 4u);
  ASSERT_EQ(links.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(links[static_cast<std::size_t>(i)], "/proc/" + std::to_string(1000 + i) + "/cwd");
}

// A folder stuck past its bound holds back only its own mount: the folders
// of other mounts after it go on at once together, those of its own mount
// halved between two processes.
TEST_F(Watch, AStuckFolderHoldsBackOnlyItsOwnMount) {
  (void)remount("1 0 8:1 / / rw - ext4 /dev/root rw\n2 1 0:40 / /m rw - fuse x rw\n");
  std::vector<FolderAsk> asks = {ask(1, "/m/a", 1), ask(2, "/m/b", 2), ask(3, "/m/c", 3)};
  for (int i = 0; i < 10; ++i) asks.push_back(ask(10 + i, "/w/" + std::to_string(i), 10 + static_cast<std::uint64_t>(i)));
  watch_->ask(std::move(asks));
  ASSERT_EQ(started_links(0).size(), 13u);
  advance(kBound);
  std::vector<std::string> others;
  for (int i = 0; i < 10; ++i) others.push_back("/proc/" + std::to_string(10 + i) + "/cwd");
  EXPECT_EQ(checks_.links_of(1), others);
  EXPECT_EQ(checks_.links_of(2), std::vector<std::string>{"/proc/2/cwd"});
  EXPECT_EQ(checks_.links_of(3), std::vector<std::string>{"/proc/3/cwd"});
}

// Folders of one mount that stop answering one after another never cost
// the one behind them a bound each: the folders after a stuck one go on
// halved between two processes.
TEST_F(Watch, TheFoldersAfterAStuckOneGoOnHalved) {
  watch_->ask({ask(1, "/w/1", 1), ask(2, "/w/2", 2), ask(3, "/w/3", 3), ask(4, "/w/4", 4), ask(5, "/w/5", 5)});
  ASSERT_EQ(started_links(0).size(), 5u);
  advance(kBound);
  EXPECT_EQ(checks_.links_of(1), (std::vector<std::string>{"/proc/2/cwd", "/proc/3/cwd"}));
  EXPECT_EQ(checks_.links_of(2), (std::vector<std::string>{"/proc/4/cwd", "/proc/5/cwd"}));
  {
    // The stuck process hears that nobody waits for the folders after its
    // own (it stops before it opens the next); its own answer is still read.
    std::lock_guard<std::mutex> g(checks_.mu);
    char byte = 0;
    EXPECT_EQ(::recv(checks_.started[0].theirs.get(), &byte, 1, MSG_DONTWAIT), 0);
  }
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

// The mount table is told as the mount points that changed, a burst of
// changes as one reading; only a change at or above a folder the main loop
// follows wakes it, the rest waits for its next pass. A files route's
// finding is told as the identity it held.
TEST_F(Watch, MountChangesAndFindingsAreTold) {
  watch_->follow({"/w/over it/tab", "/v/x"});
  const int before = reads();
  mounts_.set("1 0 8:1 / / rw - ext4 /dev/root rw\n6 1 0:49 / /elsewhere rw - tmpfs t rw\n");
  mounts_.set("1 0 8:1 / / rw - ext4 /dev/root rw\n7 1 0:50 / /w/over\\040it rw - tmpfs t rw\n");
  EXPECT_EQ(remount("1 0 8:1 / / rw - ext4 /dev/root rw\n8 1 0:50 / /w/over\\040it rw - tmpfs t rw\n"),
            std::vector<std::string>{"/w/over it"});
  EXPECT_EQ(reads(), before + 1) << "a burst is one reading";
  EXPECT_EQ(wakes(), 1);

  // Nobody follows a folder below /elsewhere: told, without a wake-up.
  EXPECT_EQ(remount("1 0 8:1 / / rw - ext4 /dev/root rw\n8 1 0:50 / /w/over\\040it rw - tmpfs t rw\n"
                    "9 1 0:51 / /elsewhere rw - tmpfs t rw\n"),
            std::vector<std::string>{"/elsewhere"});
  EXPECT_FALSE(watch_->news_waiting());
  // Taken away from above a followed folder: a wake-up (after the one
  // before it was not).
  EXPECT_EQ(remount("1 0 8:1 / / rw - ext4 /dev/root rw\n9 1 0:51 / /elsewhere rw - tmpfs t rw\n"),
            std::vector<std::string>{"/w/over it"});
  EXPECT_EQ(wakes(), 2);

  watch_->identity_differs(lib::FolderIdentity{5, 6});
  EXPECT_TRUE(watch_->news_waiting());
  const FolderNews n = watch_->take();
  EXPECT_EQ(n.mismatches, std::vector<lib::FolderIdentity>{lib::FolderIdentity({5, 6})});
  EXPECT_EQ(checks_.count(), 0u) << "nothing of this is a look";
}

// A verdict that a path leads elsewhere, taken while mount changes were
// unread (in the gap after a reading, or between an event and the reading
// that follows it), is told back once after that reading (a recheck), so
// that a cover that came and went between two readings is not a verdict
// for good; unless the reading changed something above the path (asked
// anew for that), explains it (asked for a mount change, and the path now
// reaches a mount of another device than the shell's folder: a folder that
// stays covered under constant events costs no look per reading), or it is
// the once-more look's own. A gap that ends with no change leaves nothing
// in doubt.
TEST_F(Watch, AVerdictTakenWhileChangesWereUnreadIsLookedAtOnceMoreAfterTheReading) {
  const std::string root = "1 0 8:1 / / rw - ext4 /dev/root rw\n";
  const std::string cover = "30 1 0:40 / /w rw - tmpfs cover rw\n";
  enum class Then { kReading, kQuietGap };
  struct Case {
    const char* what;
    std::string table;  // before the look, and at the readings after it
    AskWhy why;
    lib::FolderLookWord word;
    Then then;
    std::string moved;  // a mount at the reading after it, besides its table
    bool rechecked;
  } const cases[] = {
      {"a files route's look, the cover gone by the reading", root, AskWhy::kOther, lib::FolderLookWord::elsewhere,
       Then::kReading, "", true},
      {"the reading shows a change above the path", root, AskWhy::kOther, lib::FolderLookWord::elsewhere,
       Then::kReading, "31 1 0:41 / /w rw - tmpfs c rw\n", false},
      {"asked for a mount change, the path in a mount of another device", root + cover, AskWhy::kMountChange,
       lib::FolderLookWord::elsewhere, Then::kReading, "", false},
      {"asked for a mount change, the path back on the shell's device", root, AskWhy::kMountChange,
       lib::FolderLookWord::elsewhere, Then::kReading, "", true},
      {"the same device, no mount change asked for", root + cover, AskWhy::kOther, lib::FolderLookWord::elsewhere,
       Then::kReading, "", true},
      {"the once-more look", root, AskWhy::kRecheck, lib::FolderLookWord::elsewhere, Then::kReading, "", false},
      {"the folder found", root, AskWhy::kOther, lib::FolderLookWord::reached, Then::kReading, "", false},
      {"the gap ended with no change", root, AskWhy::kOther, lib::FolderLookWord::elsewhere, Then::kQuietGap, "",
       false},
  };
  std::size_t process = 0;
  std::uint64_t seq = 0;
  int marker = 0;
  // A reading of `table` with a mount elsewhere that changed, so that its
  // news is known to be out: what it says of the folders came with it.
  const auto read_with_marker = [&](const std::string& table) {
    ++marker;
    const std::string elsewhere = "/elsewhere" + std::to_string(marker);
    FolderNews n = remount_news(table + std::to_string(100 + marker) + " 1 0:99 / " + elsewhere + " rw - tmpfs m rw\n");
    EXPECT_NE(std::find(n.mounts.begin(), n.mounts.end(), elsewhere), n.mounts.end());
    return n;
  };
  const auto took = [](std::size_t n) { return [n](const FolderNews& all) { return all.verdicts.size() >= n; }; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Read as it is: the look below is taken in the gap after this reading.
    (void)read_with_marker(c.table);
    watch_->ask({ask(7, "/w/tab", ++seq, c.why)});
    ASSERT_EQ(checks_.links_of(process).size(), 1u);
    checks_.said(process++, 0, c.word, "/w/tab");
    ASSERT_EQ(news_until(took(1)).verdicts.size(), 1u);
    if (c.then == Then::kQuietGap) {
      // The gap ends, nothing having come in it; a look after it is taken
      // once that end was judged.
      advance(kMountReadGap);
      watch_->ask({ask(8, "/v", ++seq)});
      ASSERT_EQ(checks_.links_of(process).size(), 1u);
      checks_.reached(process++, 0, "/v");
      ASSERT_EQ(news_until(took(1)).verdicts.size(), 1u);
    }
    // The next reading, and one after it: told back once at most.
    std::vector<FolderNews::Recheck> rechecks;
    for (int reading = 0; reading < 2; ++reading) {
      const FolderNews n = read_with_marker(c.table + (reading == 0 ? c.moved : ""));
      rechecks.insert(rechecks.end(), n.rechecks.begin(), n.rechecks.end());
    }
    if (!c.rechecked) {
      EXPECT_TRUE(rechecks.empty());
      continue;
    }
    ASSERT_EQ(rechecks.size(), 1u);
    EXPECT_EQ(rechecks[0].tab, "tab-7");
    EXPECT_EQ(rechecks[0].program, 7);
    EXPECT_EQ(rechecks[0].text, "/w/tab");
    EXPECT_EQ(rechecks[0].seq, seq);
  }
}

// A files request to a tab judged unreachable is told once until the main
// loop takes it, with a wake-up.
TEST_F(Watch, ARequestToAnUnreachableTabIsToldOnceUntilTaken) {
  watch_->refused("tab-1");
  watch_->refused("tab-2");
  watch_->refused("tab-1");
  EXPECT_EQ(wakes(), 2);
  EXPECT_TRUE(watch_->news_waiting());
  EXPECT_EQ(watch_->take().refused, (std::vector<std::string>{"tab-1", "tab-2"}));
  watch_->refused("tab-1");
  EXPECT_EQ(watch_->take().refused, std::vector<std::string>{"tab-1"});
  EXPECT_EQ(checks_.count(), 0u) << "the main loop asks for the look";
}

// When the mount table is read after events on it: a short moment after
// the first of a burst, never sooner than a gap after the last reading;
// the table is not watched in the gap, and a change that came in it is read
// at the gap's end.
TEST(MountPaceTest, ABurstIsOneReadingAfterItSettles) {
  using namespace std::chrono_literals;
  using T = FolderWatch::Clock::time_point;
  const T t0{1000h};
  MountPace pace(100ms, 500ms);
  pace.read(t0);
  EXPECT_FALSE(pace.watching()) << "not in the gap after a reading";
  EXPECT_EQ(pace.gap_end(), std::optional<T>(t0 + 500ms));
  EXPECT_EQ(pace.due(), std::nullopt);

  // Nothing came in the gap: the table is watched, and nothing is due.
  pace.gap_ended(t0 + 500ms, false);
  EXPECT_TRUE(pace.watching());
  EXPECT_EQ(pace.gap_end(), std::nullopt);
  EXPECT_EQ(pace.due(), std::nullopt);

  // A burst: its first event counts, the others are taken by one reading.
  for (const std::chrono::milliseconds at : {10000ms, 10020ms, 10090ms, 10300ms}) pace.changed(t0 + at);
  EXPECT_EQ(pace.due(), std::optional<T>(t0 + 10s + 100ms));
  EXPECT_FALSE(pace.watching());
  pace.read(t0 + 10s + 100ms);
  EXPECT_EQ(pace.due(), std::nullopt) << "a reading takes every change before it";

  // A churn: what came in the gap is read at its end, at once.
  pace.gap_ended(t0 + 10s + 600ms, true);
  EXPECT_EQ(pace.due(), std::optional<T>(t0 + 10s + 600ms));

  // An event right after a reading (seen while watched) waits for the gap.
  MountPace early(100ms, 500ms);
  early.read(t0);
  early.gap_ended(t0 + 500ms, false);
  early.read(t0 + 600ms);
  early.gap_ended(t0 + 1100ms, false);
  early.changed(t0 + 1110ms);
  EXPECT_EQ(early.due(), std::optional<T>(t0 + 1210ms));
  MountPace never(100ms, 500ms);
  never.changed(t0 + 5ms);
  EXPECT_EQ(never.due(), std::optional<T>(t0 + 105ms)) << "never read yet";
}

}  // namespace
}  // namespace quorvane::headless
