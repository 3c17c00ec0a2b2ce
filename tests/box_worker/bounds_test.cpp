// The daemon's side waits on a folder's work only within its bound: a
// request that never answers, a child that ends without a word, a body that
// stops or ends early, an upload whose child stops taking bytes. A request
// past its bound is the verdict on its own folder only, and lasts while its
// child does. Its bound starts once a child takes the request: the wait for
// a child has a bound of its own and judges no folder. Bounds are bounds
// here, never measures: the checks that matter are what reached the worker
// and what was answered.
#include "box_worker/box_work.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "../boxes/box_fixture.h"
#include "support/box_workers.h"

namespace quorvane::box_worker {
namespace {

using namespace std::chrono_literals;
using test_support::HandedRequests;

constexpr auto kBound = 200ms;

// A worker whose "children" take each request at once and run `script`
// with it and its socket, on threads of their own.
using Script = std::function<void(const Request&, lib::UniqueFd, HandedRequests&)>;

WorkerLink::Start scripted_worker(std::shared_ptr<HandedRequests> handed, Script script) {
  return [handed, script]() -> lib::Result<lib::UniqueFd> {
    ::signal(SIGPIPE, SIG_IGN);
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return lib::make_error("socketpair");
    auto theirs = std::make_shared<lib::UniqueFd>(ends[1]);
    std::thread([theirs, handed, script] {
      for (;;) {
        Received got;
        if (receive_record(theirs->get(), got, true) != Receive::kRecord) return;
        if (!got.fd) continue;
        Received request;
        if (receive_record(got.fd.get(), request, true) != Receive::kRecord) continue;
        const std::optional<Request> r = decode_request(request.bytes);
        if (!r) continue;
        (void)send_record(got.fd.get(), taken_record());
        {
          std::lock_guard<std::mutex> g(handed->mu);
          handed->requests.push_back(*r);
        }
        std::thread([script, r = *r, fd = std::make_shared<lib::UniqueFd>(std::move(got.fd)), handed]() mutable {
          script(r, std::move(*fd), *handed);
        }).detach();
      }
    }).detach();
    return lib::UniqueFd(ends[0]);
  };
}

void hold(const Request&, lib::UniqueFd fd, HandedRequests& handed) {
  std::lock_guard<std::mutex> g(handed.mu);
  handed.held.push_back(std::move(fd));
}

boxes::RequestedPath requested(std::string_view text) {
  return std::get<boxes::RequestedPath>(boxes::check_box_path_text(text));
}

// Waits for `done` as long as a loaded machine may need.
template <class Done>
bool eventually(Done done) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(BoxWorkBounds, AFolderThatNeverAnswersIsItsOwnVerdictOnly) {
  auto handed = std::make_shared<HandedRequests>();
  BoxWork work(scripted_worker(handed, hold), kBound);
  // Every job: no answer, and its folder's verdict.
  struct Case {
    std::string name;
    std::function<bool()> no_answer;
  };
  const Case cases[] = {
      {"download", [&] { return std::holds_alternative<NoAnswer>(work.download("/hung/a", requested("outbox/f"), "outbox/f")); }},
      {"listing", [&] { return std::holds_alternative<NoAnswer>(work.list("/hung/b", "outbox")); }},
      {"upload", [&] { return std::holds_alternative<NoAnswer>(work.begin_upload("/hung/c", "f")); }},
      {"count", [&] { return !work.count("/hung/d", "inbox"); }},
      {"sweep", [&] { return !work.sweep("/hung/e"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = handed->count();
    EXPECT_TRUE(c.no_answer());
    EXPECT_EQ(handed->count(), before + 1);
    // Asked again: answered at once, and nothing more reaches the worker.
    EXPECT_TRUE(c.no_answer());
    EXPECT_EQ(handed->count(), before + 1);
  }
  EXPECT_EQ(work.stuck_folders(), 5u);

  // The other box of a stuck folder, and every other spelling of it, are
  // folders of their own: each gets its request.
  const std::size_t before = handed->count();
  EXPECT_FALSE(work.count("/hung/d", "outbox"));
  EXPECT_FALSE(work.count("/hung/d/", "inbox"));
  EXPECT_FALSE(work.count("/hung/d/x/..", "inbox"));
  EXPECT_EQ(handed->count(), before + 3);

  // Once the stuck children end, their folders are asked again.
  handed->release();
  EXPECT_EQ(work.stuck_folders(), 0u);
  EXPECT_FALSE(work.count("/hung/d", "inbox"));
  EXPECT_EQ(handed->count(), before + 4);
}

TEST(BoxWorkBounds, AChildThatEndsWithoutAWordLeavesNoVerdict) {
  auto handed = std::make_shared<HandedRequests>();
  BoxWork work(scripted_worker(handed, [](const Request&, lib::UniqueFd, HandedRequests&) {}), kBound);
  EXPECT_FALSE(work.count("/w", "outbox"));
  EXPECT_TRUE(std::holds_alternative<NoAnswer>(work.list("/w", "outbox")));
  EXPECT_EQ(work.stuck_folders(), 0u);
  EXPECT_EQ(handed->count(), 2u);
}

TEST(BoxWorkBounds, AChildThatSaysItIsStillAtWorkIsWaitedFor) {
  auto handed = std::make_shared<HandedRequests>();
  // Answers after several bounds, saying "still at work" within each.
  BoxWork work(scripted_worker(handed,
                               [](const Request&, lib::UniqueFd fd, HandedRequests&) {
                                 for (int i = 0; i < 8; ++i) {
                                   std::this_thread::sleep_for(kBound / 4);
                                   send_record(fd.get(), progress_record());
                                 }
                                 send_record(fd.get(), counted_record(42));
                               }),
               kBound);
  EXPECT_EQ(work.count("/slow", "outbox"), 42u);
}

// A download's bytes come through a pipe: one that stops within a body
// read whole is no answer (and the folder's verdict); one that ends early
// is a file that could not be read.
TEST(BoxWorkBounds, AWholeBodyThatStopsOrEndsEarly) {
  auto handed = std::make_shared<HandedRequests>();
  BoxWork work(scripted_worker(handed,
                               [](const Request& r, lib::UniqueFd fd, HandedRequests& h) {
                                 int p[2];
                                 if (::pipe2(p, O_CLOEXEC) != 0) return;
                                 lib::UniqueFd read_end(p[0]), write_end(p[1]);
                                 send_record(fd.get(), download_ready_record(1000, 0, r.cwd + "/outbox/f"),
                                             read_end.get());
                                 (void)!::write(write_end.get(), "0123456789", 10);
                                 if (r.cwd == "/stops") {
                                   std::lock_guard<std::mutex> g(h.mu);
                                   h.held.push_back(std::move(fd));
                                   h.held.push_back(std::move(write_end));
                                 }
                               }),
               kBound);
  auto stops = work.download("/stops", requested("outbox/f"), "outbox/f");
  EXPECT_TRUE(std::holds_alternative<NoAnswer>(stops));
  EXPECT_EQ(work.stuck_folders(), 1u);
  auto ends = work.download("/ends", requested("outbox/f"), "outbox/f");
  ASSERT_TRUE(std::holds_alternative<boxes::BoxRefusal>(ends));
  EXPECT_EQ(std::get<boxes::BoxRefusal>(ends).status, 404);
  EXPECT_EQ(std::get<boxes::BoxRefusal>(ends).message, "file not found");
  handed->release();
}

// An upload whose child stops taking bytes: the write gives up within its
// bound, the upload is not answered, and its folder is the verdict.
TEST(BoxWorkBounds, AnUploadWhoseChildStopsTakingBytes) {
  auto handed = std::make_shared<HandedRequests>();
  BoxWork work(scripted_worker(handed,
                               [](const Request&, lib::UniqueFd fd, HandedRequests& h) {
                                 int p[2];
                                 if (::pipe2(p, O_CLOEXEC) != 0) return;
                                 lib::UniqueFd read_end(p[0]), write_end(p[1]);
                                 send_record(fd.get(), std::string(1, char(Word::kUploadReady)), write_end.get());
                                 std::lock_guard<std::mutex> g(h.mu);
                                 h.held.push_back(std::move(fd));
                                 h.held.push_back(std::move(read_end));
                               }),
               kBound);
  auto begun = work.begin_upload("/full", "f");
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Upload>>(begun));
  std::unique_ptr<Upload> up = std::move(std::get<std::unique_ptr<Upload>>(begun));
  const std::string piece(8 * 1024 * 1024, 'x');
  EXPECT_FALSE(up->write(piece));
  EXPECT_FALSE(up->write("more"));
  EXPECT_TRUE(std::holds_alternative<NoAnswer>(up->finish()));
  EXPECT_EQ(work.stuck_folders(), 1u);
  handed->release();
}

// No worker to be had (its start fails, or there is no program to start):
// every request is no answer at once, and no verdict.
TEST(BoxWorkBounds, NoWorkerAnswersNothing) {
  const WorkerLink::Start failing = []() -> lib::Result<lib::UniqueFd> { return lib::make_error("no such program"); };
  for (const WorkerLink::Start& start : {failing, WorkerLink::Start()}) {
    BoxWork work(start, kBound);
    EXPECT_FALSE(work.count("/w", "outbox"));
    EXPECT_TRUE(std::holds_alternative<NoAnswer>(work.begin_upload("/w", "f")));
    EXPECT_EQ(work.stuck_folders(), 0u);
  }
}

// Requests to a folder that answers, with one file in its outbox, through a
// worker whose children take them only when the test lets them.
class BoxWorkChildWait : public ::testing::Test {
 protected:
  BoxWorkChildWait() { t_.write("outbox/f.txt", "file"); }
  boxes::testing::TempTree t_;
  const std::string cwd = t_.root().string();
  std::shared_ptr<HandedRequests> handed = std::make_shared<HandedRequests>();
};

// A burst that waits for children (all busy, or forks slow on a loaded
// machine) longer than the folder's bound is served once children take it,
// and its healthy folder is never judged not answering.
TEST_F(BoxWorkChildWait, TheWaitForAChildIsNoVerdictOnTheFolder) {
  BoxWork work(test_support::waiting_worker(handed, [](const Request&) { return true; }), kBound);
  constexpr int kBurst = 16;
  std::atomic<int> served{0};
  std::vector<std::thread> askers;
  for (int i = 0; i < kBurst; ++i) {
    askers.emplace_back([&, i] {
      if (i % 4 == 0) {
        auto got = work.list(cwd, "outbox");
        if (auto* l = std::get_if<Listing>(&got); l && l->entries.size() == 1) ++served;
        return;
      }
      auto got = work.download(cwd, requested("outbox/f.txt"), "outbox/f.txt");
      if (auto* d = std::get_if<Download>(&got); d && d->whole == "file") ++served;
    });
  }
  // Every request of the burst waits past the folder's bound for a child.
  ASSERT_TRUE(eventually([&] { return handed->count() == kBurst; }));
  std::this_thread::sleep_for(3 * kBound);
  handed->admit();
  for (std::thread& a : askers) a.join();
  EXPECT_EQ(served.load(), kBurst);
  EXPECT_EQ(work.stuck_folders(), 0u);
}

// A request no child takes within the wait for one is answered busy, and
// its folder is not judged: the next request there is served.
TEST_F(BoxWorkChildWait, ARequestNoChildTakesIsBusyNotTheFoldersVerdict) {
  auto waiting = std::make_shared<std::atomic<bool>>(true);
  BoxWork work(test_support::waiting_worker(handed, [waiting](const Request&) { return waiting->load(); }), kBound,
               kBound);
  struct Case {
    std::string name;
    std::function<bool()> busy;
    std::function<bool()> served;
  };
  const Case cases[] = {
      {"download",
       [&] { return std::holds_alternative<Busy>(work.download(cwd, requested("outbox/f.txt"), "outbox/f.txt")); },
       [&] { return std::holds_alternative<Download>(work.download(cwd, requested("outbox/f.txt"), "outbox/f.txt")); }},
      {"listing", [&] { return std::holds_alternative<Busy>(work.list(cwd, "outbox")); },
       [&] { return std::holds_alternative<Listing>(work.list(cwd, "outbox")); }},
      {"upload", [&] { return std::holds_alternative<Busy>(work.begin_upload(cwd, "u")); },
       [&] { return std::holds_alternative<std::unique_ptr<Upload>>(work.begin_upload(cwd, "u")); }},
      {"count", [&] { return !work.count(cwd, "outbox"); }, [&] { return work.count(cwd, "outbox") == 1u; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    waiting->store(true);
    EXPECT_TRUE(c.busy());
    EXPECT_EQ(work.stuck_folders(), 0u);
    waiting->store(false);
    EXPECT_TRUE(c.served());
  }
  EXPECT_EQ(handed->count(), 8u);
}

// A worker that takes no request (its socket full, nobody reading it) is a
// worker behind: the request is answered busy long before any wait for a
// child would end, and its folder is not judged.
TEST_F(BoxWorkChildWait, AWorkerThatTakesNoRequestIsBusyNotTheFoldersVerdict) {
  auto unread = std::make_shared<std::vector<lib::UniqueFd>>();
  BoxWork work(
      [unread]() -> lib::Result<lib::UniqueFd> {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return lib::make_error("socketpair");
        lib::UniqueFd ours(ends[0]);
        unread->emplace_back(ends[1]);
        const int smallest = 1;
        (void)::setsockopt(ours.get(), SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
        while (send_record(ours.get(), "h", -1, false) == 0) {
        }
        return ours;
      },
      kBound, 600s);
  EXPECT_TRUE(std::holds_alternative<Busy>(work.list(cwd, "outbox")));
  EXPECT_EQ(work.stuck_folders(), 0u);
}

}  // namespace
}  // namespace quorvane::box_worker
