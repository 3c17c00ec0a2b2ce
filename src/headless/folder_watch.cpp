#include "headless/folder_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "headless/log_sink.h"
#include "lib/log.h"
#include "lib/log_repeats.h"
#include "lib/mount_table.h"

namespace quorvane::headless {
namespace {

using Clock = FolderWatch::Clock;

constexpr char kThreadName[] = "qv-folder-watch";
constexpr std::string_view kNoAnswerKind = "folder-check-no-answer";
constexpr std::string_view kEndedKind = "folder-check-ended";
// The most folders one process checks: its command line stays far below
// the system's bound on one.
constexpr std::size_t kFoldersPerProcess = 512;

// One process checking folders in turn.
struct Batch {
  lib::UniqueFd channel;
  std::vector<FolderAsk> asks;
  std::size_t next = 0;     // the place whose record is awaited
  Clock::time_point since;  // when the record before it came, or the process started
  // Stuck at `next` past its bound: kept only to learn when that look
  // ends (its record or the process's end), and nothing else it says
  // counts.
  bool holder = false;
};

using LookKey = std::pair<pid_t, std::string>;

LookKey key_of(const FolderAsk& a) { return {a.program, a.text}; }

FolderVerdict verdict_of(const FolderAsk& a, lib::FolderLook found, bool held = false) {
  return FolderVerdict{a.tab, a.program, a.text, a.seq, std::move(found), held};
}

lib::FolderLook no_answer() {
  lib::FolderLook out;
  out.answer = lib::FolderLook::Answer::kNoAnswer;
  return out;
}

int millis_until(Clock::time_point when, Clock::time_point now) {
  if (when == Clock::time_point::max()) return -1;
  if (when <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

std::optional<std::string> read_from_start(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

struct FolderWatch::Shared {
  Seams seams;
  std::function<void()> wake_loop;
  lib::UniqueFd wake;  // the thread's own wake-up (an eventfd)
  std::atomic<bool> has_news{false};
  std::mutex mu;
  // Under `mu`.
  std::vector<FolderAsk> asked;
  FolderNews news;
  bool closing = false;
  std::thread thread;

  // The thread's own.
  std::list<Batch> batches;
  std::map<LookKey, const Batch*> stuck;
  lib::UniqueFd mounts_fd;
  std::vector<lib::MountEntry> mounts;
  FolderNews found;  // gathered in one round, handed over at its end

  void wake_thread() {
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }
  void run();
  void dispatch(std::vector<FolderAsk> asks);
  void start_batch(std::vector<FolderAsk> asks);
  void read_batch(std::list<Batch>::iterator it, Clock::time_point now);
  void overdue(Batch& b);
  void reread_mounts();
  void publish();
};

void FolderWatch::Shared::start_batch(std::vector<FolderAsk> asks) {
  for (std::size_t from = 0; from < asks.size(); from += kFoldersPerProcess) {
    const std::size_t to = std::min(asks.size(), from + kFoldersPerProcess);
    std::vector<FolderAsk> part(std::make_move_iterator(asks.begin() + static_cast<std::ptrdiff_t>(from)),
                                std::make_move_iterator(asks.begin() + static_cast<std::ptrdiff_t>(to)));
    std::vector<std::string> links;
    links.reserve(part.size());
    for (const FolderAsk& a : part) links.push_back(a.link);
    lib::Result<lib::UniqueFd> channel =
        seams.start ? seams.start(links) : lib::Result<lib::UniqueFd>(lib::make_error("no look program"));
    if (!channel) {
      // Every pass with news may ask again: said once per interval.
      lib::warn_repeated(kLogTarget, "folder-check-not-started",
                         fmt::format(fmt::runtime(lib::kFolderLookNotStartedFormat),
                                     part.front().text + (part.size() > 1 ? " and others" : ""),
                                     channel.error().message));
      for (const FolderAsk& a : part) found.verdicts.push_back(verdict_of(a, no_answer()));
      continue;
    }
    Batch b;
    b.channel = std::move(channel).value();
    b.asks = std::move(part);
    b.since = Clock::now();  // the wait for the start is no time of the folders'
    batches.push_back(std::move(b));
  }
}

void FolderWatch::Shared::dispatch(std::vector<FolderAsk> asks) {
  // One process per mount the folders lie under, in the order asked: a
  // mount that does not answer holds the looks of its own folders only.
  std::map<std::string, std::vector<FolderAsk>> by_mount;
  std::vector<std::string> order;
  for (FolderAsk& a : asks) {
    if (stuck.contains(key_of(a))) {
      // Its earlier look is still stuck there: it would wait as long.
      found.verdicts.push_back(verdict_of(a, no_answer(), true));
      continue;
    }
    std::string mount = lib::mount_point_of(mounts, a.text);
    auto [it, added] = by_mount.try_emplace(mount);
    if (added) order.push_back(std::move(mount));
    it->second.push_back(std::move(a));
  }
  for (const std::string& m : order) start_batch(std::move(by_mount[m]));
}

void FolderWatch::Shared::read_batch(std::list<Batch>::iterator it, Clock::time_point now) {
  Batch& b = *it;
  for (;;) {
    std::optional<lib::CheckWord> word = lib::take_check_word(b.channel.get());
    if (!word) return;
    if (b.holder) {
      if (!word->ended && word->place != b.next) continue;
      // The stuck look has answered or ended: its path may be asked about
      // again. Letting the socket go stops the process at its next record.
      const FolderAsk& a = b.asks[b.next];
      stuck.erase(key_of(a));
      found.released.push_back(FolderNews::Released{a.program, a.text});
      batches.erase(it);
      return;
    }
    if (word->ended || word->place != b.next || b.next >= b.asks.size()) {
      // Ended without answering the rest (or said what is out of turn):
      // nothing holds those folders, but nothing was learnt of them either.
      if (b.next < b.asks.size()) {
        lib::warn_repeated(kLogTarget, kEndedKind, fmt::format(fmt::runtime(kFolderCheckEndedFormat), b.asks[b.next].text));
      }
      for (std::size_t i = b.next; i < b.asks.size(); ++i) found.verdicts.push_back(verdict_of(b.asks[i], no_answer()));
      batches.erase(it);
      return;
    }
    found.verdicts.push_back(verdict_of(b.asks[b.next], std::move(word->found)));
    ++b.next;
    b.since = now;
    if (b.next == b.asks.size()) {
      batches.erase(it);
      return;
    }
  }
}

void FolderWatch::Shared::overdue(Batch& b) {
  const FolderAsk& a = b.asks[b.next];
  const double bound = std::chrono::duration<double>(seams.bound).count();
  lib::warn_repeated(kLogTarget, kNoAnswerKind, fmt::format(fmt::runtime(kFolderCheckNoAnswerFormat), a.text, bound));
  found.verdicts.push_back(verdict_of(a, no_answer(), true));
  stuck[key_of(a)] = &b;
  b.holder = true;
  // The folders after it go on, halved between two processes: folders of
  // one mount that stop answering one after another then cost the last of
  // them about log2 of their number in bounds, never one bound each, and
  // still one process each at most.
  std::vector<FolderAsk> rest(b.asks.begin() + static_cast<std::ptrdiff_t>(b.next) + 1, b.asks.end());
  b.asks.resize(b.next + 1);
  if (rest.size() > 1) {
    const auto half = rest.begin() + static_cast<std::ptrdiff_t>(rest.size() / 2);
    std::vector<FolderAsk> later(std::make_move_iterator(half), std::make_move_iterator(rest.end()));
    rest.erase(half, rest.end());
    start_batch(std::move(rest));
    start_batch(std::move(later));
  } else if (!rest.empty()) {
    start_batch(std::move(rest));
  }
}

void FolderWatch::Shared::reread_mounts() {
  std::optional<std::string> text = seams.read_mounts ? seams.read_mounts(mounts_fd.get()) : std::nullopt;
  if (!text) return;
  std::vector<lib::MountEntry> now = lib::parse_mount_table(*text);
  std::vector<std::string> changed = lib::changed_mount_points(mounts, now);
  mounts = std::move(now);
  found.mounts.insert(found.mounts.end(), std::make_move_iterator(changed.begin()),
                      std::make_move_iterator(changed.end()));
}

void FolderWatch::Shared::publish() {
  if (found.empty()) return;
  {
    std::lock_guard<std::mutex> g(mu);
    auto append = [](auto& into, auto& from) {
      into.insert(into.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
      from.clear();
    };
    append(news.verdicts, found.verdicts);
    append(news.mounts, found.mounts);
    append(news.mismatches, found.mismatches);
    append(news.released, found.released);
  }
  has_news.store(true);
  if (wake_loop) wake_loop();
}

void FolderWatch::Shared::run() {
  if (seams.open_mounts) mounts_fd = seams.open_mounts();
  if (mounts_fd) {
    std::optional<std::string> text = seams.read_mounts ? seams.read_mounts(mounts_fd.get()) : std::nullopt;
    if (text) {
      mounts = lib::parse_mount_table(*text);
    } else {
      QV_WARN(kLogTarget, "{}", fmt::format(fmt::runtime(kMountWatchFailedFormat), "its text cannot be read"));
      mounts_fd.reset();
    }
  }
  std::vector<pollfd> fds;
  std::vector<std::list<Batch>::iterator> polled;
  for (;;) {
    std::vector<FolderAsk> asks;
    {
      std::lock_guard<std::mutex> g(mu);
      if (closing) return;
      asks.swap(asked);
    }
    if (!asks.empty()) dispatch(std::move(asks));
    publish();

    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    fds.assign(1, pollfd{wake.get(), POLLIN, 0});
    polled.clear();
    if (mounts_fd) fds.push_back(pollfd{mounts_fd.get(), seams.mounts_changed, 0});
    const std::size_t first_batch = fds.size();
    for (auto it = batches.begin(); it != batches.end(); ++it) {
      fds.push_back(pollfd{it->channel.get(), POLLIN, 0});
      polled.push_back(it);
      if (!it->holder) next = std::min(next, it->since + seams.bound);
    }
    int r = ::poll(fds.data(), fds.size(), millis_until(next, now));
    if (r < 0 && errno != EINTR) {
      // Nothing sensible to wait on (should not happen): look again
      // shortly rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(wake.get(), &count, sizeof count);
    }
    if (mounts_fd && fds[1].revents != 0) reread_mounts();
    const Clock::time_point after = Clock::now();
    for (std::size_t i = first_batch; i < fds.size(); ++i) {
      if (fds[i].revents != 0) read_batch(polled[i - first_batch], after);
    }
    // Past its bound without a word: the folder the batch is at is stuck.
    for (Batch& b : batches) {
      if (!b.holder && after >= b.since + seams.bound) overdue(b);
    }
    publish();
  }
}

FolderWatch::Seams FolderWatch::live_seams(std::optional<std::string> look_program) {
  Seams s;
  if (look_program) {
    s.start = [program = std::move(*look_program)](const std::vector<std::string>& links) {
      return lib::start_check_process(program, links);
    };
  }
  s.open_mounts = [] {
    lib::UniqueFd fd(::open(lib::kOwnMountTable, O_RDONLY | O_CLOEXEC));
    if (!fd) {
      QV_WARN(kLogTarget, "{}",
              fmt::format(fmt::runtime(kMountWatchFailedFormat), std::string(lib::kOwnMountTable) + ": " +
                                                                      std::strerror(errno)));
    }
    return fd;
  };
  s.read_mounts = read_from_start;
  return s;
}

FolderWatch::FolderWatch(Seams seams, std::function<void()> wake) : shared_(std::make_shared<Shared>()) {
  shared_->seams = std::move(seams);
  shared_->wake_loop = std::move(wake);
  shared_->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::string cause;
  if (!shared_->wake) {
    cause = std::string("eventfd: ") + std::strerror(errno);
  } else {
    try {
      shared_->thread = std::thread([s = shared_] {
        ::pthread_setname_np(::pthread_self(), kThreadName);
        s->run();
      });
    } catch (const std::system_error& e) {
      cause = e.what();
    }
  }
  if (!shared_->thread.joinable()) {
    QV_WARN(kLogTarget, "{}", fmt::format(fmt::runtime(kFolderWatchThreadFormat), cause));
  }
}

FolderWatch::~FolderWatch() {
  {
    std::lock_guard<std::mutex> g(shared_->mu);
    shared_->closing = true;
  }
  if (shared_->wake) shared_->wake_thread();
  if (shared_->thread.joinable()) shared_->thread.join();
}

void FolderWatch::ask(std::vector<FolderAsk> asks) {
  if (asks.empty()) return;
  if (!shared_->thread.joinable()) {
    // Nobody looks: every ask is answered "no answer" at once.
    {
      std::lock_guard<std::mutex> g(shared_->mu);
      for (const FolderAsk& a : asks) shared_->news.verdicts.push_back(verdict_of(a, no_answer()));
    }
    shared_->has_news.store(true);
    return;
  }
  {
    std::lock_guard<std::mutex> g(shared_->mu);
    shared_->asked.insert(shared_->asked.end(), std::make_move_iterator(asks.begin()),
                          std::make_move_iterator(asks.end()));
  }
  shared_->wake_thread();
}

void FolderWatch::identity_differs(const lib::FolderIdentity& held) {
  {
    std::lock_guard<std::mutex> g(shared_->mu);
    shared_->news.mismatches.push_back(held);
  }
  shared_->has_news.store(true);
  if (shared_->wake_loop) shared_->wake_loop();
}

bool FolderWatch::news_waiting() { return shared_->has_news.exchange(false); }

FolderNews FolderWatch::take() {
  shared_->has_news.store(false);
  FolderNews out;
  std::lock_guard<std::mutex> g(shared_->mu);
  std::swap(out, shared_->news);
  return out;
}

}  // namespace quorvane::headless
