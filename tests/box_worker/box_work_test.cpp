// Every job the worker's children do, through the daemon's side, with the
// worker's own job code serving them (a worker of threads in this test, and
// the real worker process): what each answers is what the file routes
// answered when they touched the folder themselves.
#include "box_worker/box_work.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "../boxes/box_fixture.h"
#include "box_worker/image.h"
#include "box_worker/worker_main.h"
#include "lib/process.h"
#include "lib/zlib_util.h"
#include "support/box_workers.h"

namespace quorvane::box_worker {
namespace {

namespace fs = std::filesystem;
using boxes::testing::read_text;
using boxes::testing::TempTree;

// Reads a download's pipe to its end (the bound is a bound, not a measure).
std::string drain(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return out;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) return out;
  }
}

// Reads `n` bytes of a download's pipe, or fewer when it ends first.
std::string take(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    if (r == 0 || (errno != EINTR && errno != EAGAIN)) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) break;
  }
  out.resize(got);
  return out;
}

// Waits until the last change of each file lies a few seconds back: tags
// are remembered only of files whose last change has settled.
void wait_until_settled(const std::vector<fs::path>& paths) {
  for (const fs::path& path : paths) {
    for (int i = 0; i < 600; ++i) {
      struct stat st{};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      if (std::time(nullptr) - st.st_ctim.tv_sec >= 4) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

boxes::RequestedPath requested(std::string_view text) {
  return std::get<boxes::RequestedPath>(boxes::check_box_path_text(text));
}

class BoxWorkJobs : public ::testing::TestWithParam<bool> {
 protected:
  // A worker of threads, or the worker program the daemon carries.
  BoxWork& work() {
    if (!work_) {
      if (GetParam()) {
        work_ = std::make_unique<BoxWork>([] { return start_worker_process(QV_BOX_WORKER_PATH); });
      } else {
        work_ = std::make_unique<BoxWork>(test_support::thread_worker());
      }
    }
    return *work_;
  }
  std::string cwd() const { return t_.root().string(); }

  TempTree t_;
  std::unique_ptr<BoxWork> work_;
};

TEST_P(BoxWorkJobs, DownloadsWholeAndStreamed) {
  t_.write("outbox/z.txt", "zzz");
  std::string big(kWholeBodyMax + 12345, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 29);
  t_.write("outbox/big.bin", big);

  auto small = work().download(cwd(), requested("outbox/z.txt"), "outbox/z.txt");
  ASSERT_TRUE(std::holds_alternative<Download>(small));
  const Download& s = std::get<Download>(small);
  EXPECT_EQ(s.whole, "zzz");
  EXPECT_EQ(s.length, 3u);
  EXPECT_EQ(s.crc, lib::crc32(std::string_view("zzz")));
  EXPECT_EQ(s.canonical, cwd() + "/outbox/z.txt");

  auto large = work().download(cwd(), requested("outbox/big.bin"), "outbox/big.bin");
  ASSERT_TRUE(std::holds_alternative<Download>(large));
  Download& l = std::get<Download>(large);
  EXPECT_FALSE(l.whole);
  EXPECT_EQ(l.length, big.size());
  EXPECT_EQ(l.crc, lib::crc32(std::string_view(big)));
  ASSERT_TRUE(l.body);
  EXPECT_TRUE(drain(l.body.get()) == big);
}

// A large file's tag is remembered while the file stays as it was tagged;
// bytes written over it in place, at its size, give it their own tag.
TEST_P(BoxWorkJobs, AFileChangedInPlaceIsTaggedAgain) {
  std::string big(kWholeBodyMax + 4096, 'a');
  t_.write("outbox/big.bin", big);
  const fs::path path = t_.root() / "outbox" / "big.bin";
  wait_until_settled({path});
  const auto tag = [&] {
    auto got = work().download(cwd(), requested("outbox/big.bin"), "outbox/big.bin");
    EXPECT_TRUE(std::holds_alternative<Download>(got));
    Download* d = std::get_if<Download>(&got);
    if (d && d->body) (void)drain(d->body.get());
    return d ? d->crc : 0u;
  };
  EXPECT_EQ(tag(), lib::crc32(std::string_view(big)));
  EXPECT_EQ(tag(), lib::crc32(std::string_view(big)));
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(123);
    f.put('b');
  }
  big[123] = 'b';
  EXPECT_EQ(tag(), lib::crc32(std::string_view(big)));
}

// A large file changed while it is sent: the download ends short (its
// client sees fewer bytes than announced), or arrives whole when its bytes
// are still the tagged ones (a file that grew is sent at the length it had,
// one renamed over is the file that was opened). The next download of it
// carries the tag of what it holds now, never a tag remembered from before.
TEST_P(BoxWorkJobs, AFileChangedWhileSentEndsShortOrArrivesAsTagged) {
  constexpr std::size_t kSize = 8 * 1024 * 1024 + 123;
  // Far past what the pipe holds before its reader takes anything.
  constexpr off_t kChangedAt = 5 * 1024 * 1024;
  struct Case {
    std::string name;
    bool whole;
    std::function<void(const fs::path&)> change;
  };
  const auto write_at = [](const fs::path& p, off_t at, const std::string& bytes) {
    lib::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  };
  const Case cases[] = {
      {"unchanged", true, [](const fs::path&) {}},
      {"rewritten in place", false,
       [&](const fs::path& p) { write_at(p, kChangedAt, std::string(1024 * 1024, 'x')); }},
      {"truncated", false, [](const fs::path& p) { fs::resize_file(p, kChangedAt); }},
      {"grown", true, [&](const fs::path& p) { write_at(p, kSize, std::string(4096, 'g')); }},
      {"renamed over", true,
       [&](const fs::path& p) {
         const fs::path other = p.string() + ".new";
         std::ofstream(other, std::ios::binary) << std::string(kSize, 'n');
         fs::rename(other, p);
       }},
  };
  std::vector<fs::path> paths;
  std::vector<std::string> contents;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string bytes(kSize, '\0');
    for (std::size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<char>('a' + (i + j) % 23);
    paths.push_back(t_.write("outbox/f" + std::to_string(i), bytes));
    contents.push_back(std::move(bytes));
  }
  // Settled files have their tags remembered: a stale one would show.
  wait_until_settled(paths);

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string rel = "outbox/f" + std::to_string(i);
    auto got = work().download(cwd(), requested(rel), rel);
    ASSERT_TRUE(std::holds_alternative<Download>(got)) << c.name;
    Download& d = std::get<Download>(got);
    ASSERT_TRUE(d.body) << c.name;
    EXPECT_EQ(d.length, kSize) << c.name;
    EXPECT_EQ(d.crc, lib::crc32(std::string_view(contents[i]))) << c.name;
    std::string body = take(d.body.get(), 64 * 1024);
    c.change(paths[i]);
    body += drain(d.body.get());
    if (c.whole) {
      EXPECT_TRUE(body == contents[i]) << c.name << ": " << body.size() << " bytes";
    } else {
      EXPECT_LT(body.size(), kSize) << c.name << ": arrived whole, changed";
    }

    const std::string now = read_text(paths[i]);
    auto again = work().download(cwd(), requested(rel), rel);
    ASSERT_TRUE(std::holds_alternative<Download>(again)) << c.name;
    Download& a = std::get<Download>(again);
    EXPECT_EQ(a.crc, lib::crc32(std::string_view(now))) << c.name << ": the tag of other bytes";
    EXPECT_TRUE((a.whole ? *a.whole : drain(a.body.get())) == now) << c.name;
  }
}

TEST_P(BoxWorkJobs, DownloadRefusalsAreTheRoutesAnswers) {
  t_.write("outbox/a/x.txt", "x");
  t_.write("secret.txt", "s");
  t_.link("outbox/out", "/etc/hostname");
  t_.link("outbox/side", t_.path("secret.txt"));
  struct Case {
    std::string path;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"outbox/none", 404, "file not found"},
      {"outbox/a", 403, "not a regular file"},
      {"outbox/out", 403, "symlink escapes the tab's cwd"},
      {"outbox/side", 403, "symlink escapes the sandbox dirs"},
  };
  for (const Case& c : cases) {
    auto got = work().download(cwd(), requested(c.path), c.path);
    ASSERT_TRUE(std::holds_alternative<boxes::BoxRefusal>(got)) << c.path;
    EXPECT_EQ(std::get<boxes::BoxRefusal>(got).status, c.status) << c.path;
    EXPECT_EQ(std::get<boxes::BoxRefusal>(got).message, c.message) << c.path;
  }
  auto gone = work().download(cwd() + "/missing", requested("outbox/a/x.txt"), "outbox/a/x.txt");
  ASSERT_TRUE(std::holds_alternative<boxes::BoxRefusal>(gone));
  EXPECT_EQ(std::get<boxes::BoxRefusal>(gone).message, "cwd unreadable");
}

TEST_P(BoxWorkJobs, ListsCountsAndSweeps) {
  auto none = work().list(cwd(), "outbox");
  ASSERT_TRUE(std::holds_alternative<Listing>(none));
  EXPECT_FALSE(std::get<Listing>(none).box);
  t_.write("outbox/z.txt", "zz");
  t_.write("outbox/a/y.txt", "y");
  t_.link("outbox/link", "/etc/hostname");
  t_.write("inbox/in.txt", "i");
  t_.write("inbox/.in.txt.0123456789abcdef.tmp", "left");
  auto listed = work().list(cwd(), "outbox");
  ASSERT_TRUE(std::holds_alternative<Listing>(listed));
  const Listing& l = std::get<Listing>(listed);
  EXPECT_TRUE(l.box);
  ASSERT_EQ(l.entries.size(), 2u);
  EXPECT_EQ(l.entries[0].path, "a/y.txt");
  EXPECT_EQ(l.entries[1].path, "z.txt");
  EXPECT_EQ(l.entries[1].size, 2u);
  EXPECT_EQ(work().count(cwd(), "outbox"), 2u);
  // An upload's file is neither listed nor counted before it is done.
  EXPECT_EQ(work().count(cwd(), "inbox"), 1u);
  EXPECT_EQ(std::get<Listing>(work().list(cwd(), "inbox")).entries.size(), 1u);
  const auto swept = work().sweep(cwd());
  ASSERT_TRUE(swept);
  EXPECT_EQ(swept->removed, 1u);
  EXPECT_FALSE(fs::exists(t_.path("inbox/.in.txt.0123456789abcdef.tmp")));
  EXPECT_EQ(work().count(cwd(), "inbox"), 1u);
  // A box that leads outside the folder lists nothing.
  fs::remove_all(t_.path("inbox"));
  t_.link("inbox", "/etc");
  EXPECT_FALSE(std::get<Listing>(work().list(cwd(), "inbox")).box);
}

TEST_P(BoxWorkJobs, UploadsStoreWholeOrLeaveNothing) {
  auto begun = work().begin_upload(cwd(), "report.txt");
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Upload>>(begun));
  std::unique_ptr<Upload> up = std::move(std::get<std::unique_ptr<Upload>>(begun));
  const std::string piece(3 * 1024 * 1024 + 7, 'u');
  EXPECT_TRUE(up->write("first,"));
  EXPECT_TRUE(up->write(piece));
  auto stored = up->finish();
  ASSERT_TRUE(std::holds_alternative<Upload::Stored>(stored));
  EXPECT_EQ(std::get<Upload::Stored>(stored).bytes, piece.size() + 6);
  EXPECT_EQ(std::get<Upload::Stored>(stored).inbox, cwd() + "/inbox");
  EXPECT_TRUE(read_text(t_.path("inbox/report.txt")) == "first," + piece);

  // Let go before the body is whole: nothing of it stays, and the temporary
  // file is gone once the upload is let go (what answers the cut, or a stop,
  // comes after it). Each round is a chance for a child that removes it late.
  for (int round = 0; round < 20; ++round) {
    auto cut = work().begin_upload(cwd(), "cut.txt");
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Upload>>(cut));
    EXPECT_TRUE(std::get<std::unique_ptr<Upload>>(cut)->write("partial"));
    std::get<std::unique_ptr<Upload>>(cut).reset();
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(t_.path("inbox"))) names.push_back(e.path().filename().string());
    ASSERT_EQ(names, std::vector<std::string>{"report.txt"}) << round;
  }

  // An inbox that escapes is refused, and nothing is written.
  fs::remove_all(t_.path("inbox"));
  fs::create_directories(t_.path("elsewhere"));
  t_.link("inbox", t_.path("elsewhere"));
  auto escaped = work().begin_upload(cwd(), "x");
  ASSERT_TRUE(std::holds_alternative<boxes::BoxRefusal>(escaped));
  EXPECT_EQ(std::get<boxes::BoxRefusal>(escaped).status, 403);
  EXPECT_EQ(std::get<boxes::BoxRefusal>(escaped).message, "inbox escapes the tab's cwd");
  EXPECT_TRUE(fs::is_empty(t_.path("elsewhere")));
}

// A tab's folder is held to where its path last led: a path that leads to
// another folder now (a mount taken away from under it, or put over it), or
// a folder no path reaches, answers every job as a folder that is gone, and
// nothing is made anywhere; the folder its path led to answers as any.
TEST_P(BoxWorkJobs, AFolderIsServedOnlyWhereItsPathLed) {
  t_.write("outbox/f.txt", "f");
  fs::create_directories(t_.path("other"));
  const auto identity = [](const fs::path& folder) {
    struct stat st{};
    EXPECT_EQ(::stat(folder.c_str(), &st), 0);
    return lib::FolderIdentity{st.st_dev, st.st_ino};
  };
  using Kind = lib::FolderReach::Kind;
  struct Case {
    const char* what;
    lib::FolderReach reach;
    bool served;
  } const cases[] = {
      {"not looked into yet", {}, true},
      {"the folder its path led to", {Kind::kLeadsTo, identity(t_.root())}, true},
      {"a path that leads elsewhere now", {Kind::kLeadsTo, identity(t_.path("other"))}, false},
      {"a folder no path reaches", {Kind::kUnreachable, {}}, false},
  };
  // Whoever keeps track of the tabs' folders hears of each request that
  // found its folder not to be the one it was held to.
  std::mutex told_mu;
  std::vector<lib::FolderIdentity> told;
  work().on_held_elsewhere([&](const lib::FolderIdentity& held) {
    std::lock_guard<std::mutex> g(told_mu);
    told.push_back(held);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> g(told_mu);
      told.clear();
    }
    fs::remove_all(t_.path("inbox"));
    auto begun = work().begin_upload(cwd(), "up.txt", c.reach);
    if (c.served) {
      ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Upload>>(begun));
      std::unique_ptr<Upload> up = std::move(std::get<std::unique_ptr<Upload>>(begun));
      EXPECT_TRUE(up->write("u"));
      EXPECT_TRUE(std::holds_alternative<Upload::Stored>(up->finish()));
      EXPECT_EQ(read_text(t_.path("inbox/up.txt")), "u");
    } else {
      ASSERT_TRUE(std::holds_alternative<boxes::BoxRefusal>(begun));
      EXPECT_EQ(std::get<boxes::BoxRefusal>(begun).status, 404);
      EXPECT_EQ(std::get<boxes::BoxRefusal>(begun).message, "inbox path unreadable");
      EXPECT_FALSE(fs::exists(t_.path("inbox")));
      EXPECT_TRUE(fs::is_empty(t_.path("other")));
    }
    auto got = work().download(cwd(), requested("outbox/f.txt"), "outbox/f.txt", c.reach);
    auto listed = work().list(cwd(), "outbox", c.reach);
    ASSERT_TRUE(std::holds_alternative<Listing>(listed));
    if (c.served) {
      ASSERT_TRUE(std::holds_alternative<Download>(got));
      EXPECT_EQ(std::get<Download>(got).whole, "f");
      EXPECT_EQ(std::get<Listing>(listed).entries.size(), 1u);
    } else {
      ASSERT_TRUE(std::holds_alternative<boxes::BoxRefusal>(got));
      EXPECT_EQ(std::get<boxes::BoxRefusal>(got).status, 404);
      EXPECT_EQ(std::get<boxes::BoxRefusal>(got).message, "cwd unreadable");
      EXPECT_FALSE(std::get<Listing>(listed).box);
    }
    const bool elsewhere = c.reach.kind == Kind::kLeadsTo && !c.served;
    std::lock_guard<std::mutex> g(told_mu);
    EXPECT_EQ(told, std::vector<lib::FolderIdentity>(elsewhere ? 3 : 0, c.reach.identity));
  }
}

INSTANTIATE_TEST_SUITE_P(Workers, BoxWorkJobs, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Process" : "Threads"; });

// The worker's own process: a worker found gone is started again at the
// next request, which it serves.
TEST(BoxWorkerProcess, AWorkerThatIsGoneIsStartedAgain) {
  TempTree t;
  t.write("outbox/a", "a");
  auto starts = std::make_shared<int>(0);
  auto last = std::make_shared<int>(-1);
  BoxWork work([starts, last]() -> lib::Result<lib::UniqueFd> {
    auto started = start_worker_process(QV_BOX_WORKER_PATH);
    if (started) {
      ++*starts;
      *last = started->get();
    }
    return started;
  });
  EXPECT_EQ(work.count(t.root().string(), "outbox"), 1u);
  EXPECT_EQ(*starts, 1);
  // The worker leaves once the daemon's end says no more.
  ASSERT_EQ(::shutdown(*last, SHUT_RDWR), 0);
  EXPECT_EQ(work.count(t.root().string(), "outbox"), 1u);
  EXPECT_EQ(*starts, 2);
}

// Requests are served side by side: children busy with uploads whose
// bodies have not come hold no other request, however many there are, and
// many requests at once are all answered.
TEST(BoxWorkerProcess, BusyChildrenHoldNoOtherRequest) {
  TempTree t;
  t.write("outbox/a", "a");
  BoxWork work([] { return start_worker_process(QV_BOX_WORKER_PATH); });
  std::vector<std::unique_ptr<Upload>> open;
  for (int i = 0; i < 6; ++i) {
    auto begun = work.begin_upload(t.root().string(), "u" + std::to_string(i));
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Upload>>(begun)) << i;
    open.push_back(std::move(std::get<std::unique_ptr<Upload>>(begun)));
    EXPECT_EQ(work.count(t.root().string(), "outbox"), 1u) << i;
  }
  std::vector<std::thread> askers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 24; ++i) {
    askers.emplace_back([&] {
      if (work.count(t.root().string(), "outbox") == 1u) ++answered;
    });
  }
  for (std::thread& a : askers) a.join();
  EXPECT_EQ(answered.load(), 24);
  for (auto& up : open) {
    EXPECT_TRUE(up->write("x"));
    EXPECT_TRUE(std::holds_alternative<Upload::Stored>(up->finish()));
  }
  EXPECT_EQ(work.count(t.root().string(), "inbox"), 6u);
}

// A start whose first process does not leave as the worker's does (a
// program that is no worker, one that cannot be loaded) is no worker.
TEST(BoxWorkerProcess, AProgramThatIsNoWorkerIsNoStart) {
  for (const char* program : {"/bin/false", "/nonexistent/quorvane-box-worker"}) {
    auto started = start_worker_process(program);
    EXPECT_FALSE(started) << program;
  }
  auto started = start_worker_process(QV_BOX_WORKER_PATH);
  EXPECT_TRUE(started) << started.error().message;
}

// The worker program refuses to run without the daemon's socket on its
// standard input, whatever its name.
TEST(BoxWorkerProcess, WithoutItsSocketTheProgramRefusesToRun) {
  for (const char* name : {kProgramName, kWorkerName, "quorvane-headless"}) {
    lib::SpawnRequest req;
    req.program = QV_BOX_WORKER_PATH;
    req.argv0 = name;
    req.clear_env = true;
    auto pid = lib::spawn_process(req);
    ASSERT_TRUE(pid) << name;
    const std::optional<int> status = lib::wait_child(*pid, false);
    ASSERT_TRUE(status && WIFEXITED(*status)) << name;
    EXPECT_EQ(WEXITSTATUS(*status), kRefusedStatus) << name;
  }
}

}  // namespace
}  // namespace quorvane::box_worker
