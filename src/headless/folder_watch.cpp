#include "headless/folder_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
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
#include "lib/paths.h"

namespace quorvane::headless {
namespace {

using Clock = FolderWatch::Clock;

constexpr char kThreadName[] = "qv-folder-watch";
constexpr std::string_view kNoAnswerKind = "folder-check-no-answer";
constexpr std::string_view kEndedKind = "folder-check-ended";
// The most folders one process checks: its command line stays far below
// the system's bound on one.
constexpr std::size_t kFoldersPerProcess = 512;
// The processes one round of asks is shared among, at most (beyond
// kFoldersPerProcess each): a few side by side, so that a folder that does
// not answer holds back the ones behind it in its process only, whatever
// the number of mounts the folders lie under.
constexpr std::size_t kProcessesPerRound = 4;

// One folder to check, with the mount it lies under.
struct Place {
  FolderAsk ask;
  std::string mount;
};

// One process checking folders in turn.
struct Batch {
  lib::UniqueFd channel;
  std::vector<Place> places;
  std::size_t next = 0;     // the place whose record is awaited
  Clock::time_point since;  // when the record before it came, or the process started
  // Stuck at `next` past its bound: kept to learn what that look answers
  // when it does, or that it ended without an answer.
  bool holder = false;
};

using LookKey = std::pair<pid_t, std::string>;

// A verdict that a path leads elsewhere, taken while mount changes were
// unread: it stands until the reading that follows says whether to look
// once more.
struct Provisional {
  FolderAsk ask;
  lib::FolderLook found;
};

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

// The live table: the priority event is taken by a poll (the system marks
// it seen there, not by a read), then the text is read whole, in as few
// reads as its size allows.
std::optional<std::string> read_from_start(int fd) {
  pollfd seen{fd, POLLPRI, 0};
  (void)::poll(&seen, 1, 0);
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  std::string text;
  std::size_t have = 0;
  text.resize(64 * 1024);
  for (;;) {
    if (have == text.size()) text.resize(text.size() * 2);
    const ssize_t n = ::read(fd, text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  text.resize(have);
  return text;
}

// Whether some folder of `followed` (sorted) lies at or below `point`: the
// folders below a point are among those its text begins.
bool follows_below(const std::vector<std::string>& followed, std::string_view point) {
  while (point.size() > 1 && point.back() == '/') point.remove_suffix(1);
  for (auto it = std::lower_bound(followed.begin(), followed.end(), point);
       it != followed.end() && it->starts_with(point); ++it) {
    if (lib::at_or_below(*it, point)) return true;
  }
  return false;
}

}  // namespace

void MountPace::changed(Clock::time_point now) {
  if (due_) return;  // the reading already due takes this change too
  Clock::time_point when = now + settle_;
  if (last_read_ && *last_read_ + gap_ > when) when = *last_read_ + gap_;
  due_ = when;
}

void MountPace::read(Clock::time_point now) {
  last_read_ = now;
  due_.reset();
  in_gap_ = true;
}

std::optional<Clock::time_point> MountPace::gap_end() const {
  if (due_ || !in_gap_ || !last_read_) return std::nullopt;
  return *last_read_ + gap_;
}

void MountPace::gap_ended(Clock::time_point now, bool changed) {
  in_gap_ = false;
  // A change in the gap came a while ago: read at once.
  if (changed) due_ = now;
}

struct FolderWatch::Shared {
  Seams seams;
  std::function<void()> wake_loop;
  lib::UniqueFd wake;  // the thread's own wake-up (an eventfd)
  std::atomic<bool> has_news{false};
  std::mutex mu;
  // Under `mu`.
  std::vector<FolderAsk> asked;
  std::optional<std::vector<std::string>> followed_now;  // handed over, not taken yet
  FolderNews news;
  bool closing = false;
  std::thread thread;

  // The thread's own.
  std::list<Batch> batches;
  std::map<LookKey, const Batch*> stuck;
  lib::UniqueFd mounts_fd;
  lib::MountTable mounts;
  MountPace pace{kMountSettle, kMountReadGap};
  std::vector<std::string> followed;  // sorted
  std::vector<Provisional> provisional;
  FolderNews found;  // gathered in one round, handed over at its end
  bool found_wakes = false;  // whether what was gathered is worth a wake-up

  Clock::time_point now() const { return seams.now ? seams.now() : Clock::now(); }
  void wake_thread() {
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }
  void run();
  void dispatch(std::vector<FolderAsk> asks);
  void start_batches(std::vector<Place> places);
  void start_batch(std::vector<Place> places);
  void read_batch(std::list<Batch>::iterator it, Clock::time_point now);
  void overdue(Batch& b);
  void reread_mounts(Clock::time_point now);
  void publish();
  // A look answered `look` for `a`: told as a verdict (`late`: after its
  // bound), and kept for the next reading when it may have seen a change
  // no reading has covered yet.
  void answered(const FolderAsk& a, lib::FolderLook look, bool late);
  bool explains(const Provisional& p) const;
};

void FolderWatch::Shared::answered(const FolderAsk& a, lib::FolderLook look, bool late) {
  // Changes are unread from the first event of a burst until the reading
  // that follows, and may have come unseen in the gap after a reading: the
  // verdict may have seen what the next reading no longer shows. A
  // once-more look's verdict stands: the burst it was made for is read.
  const bool unread = mounts_fd && !pace.watching();
  if (unread && a.why != AskWhy::kRecheck && !look.is_directory() &&
      look.answer != lib::FolderLook::Answer::kNoAnswer) {
    provisional.push_back(Provisional{a, look});
  }
  FolderVerdict v = verdict_of(a, std::move(look));
  v.late = late;
  found.verdicts.push_back(std::move(v));
  found_wakes = true;
}

bool FolderWatch::Shared::explains(const Provisional& p) const {
  // Asked for a mount change read above the path, and the path reaches,
  // by the table as read now, a mount of another device than the shell's
  // folder: the verdict is the table's, not a moment's.
  if (p.ask.why != AskWhy::kMountChange) return false;
  if (p.found.answer != lib::FolderLook::Answer::kElsewhere || !p.found.identity) return false;
  const std::optional<std::uint64_t> device = mounts.device_at(mounts.mount_point_of(p.ask.text));
  return device && *device != p.found.identity->dev;
}

void FolderWatch::Shared::start_batch(std::vector<Place> places) {
  std::vector<std::string> links;
  links.reserve(places.size());
  for (const Place& p : places) links.push_back(p.ask.link);
  lib::Result<lib::UniqueFd> channel =
      seams.start ? seams.start(links) : lib::Result<lib::UniqueFd>(lib::make_error("no look program"));
  if (!channel) {
    // Every pass with news may ask again: said once per interval.
    lib::warn_repeated(kLogTarget, "folder-check-not-started",
                       fmt::format(fmt::runtime(lib::kFolderLookNotStartedFormat),
                                   places.front().ask.text + (places.size() > 1 ? " and others" : ""),
                                   channel.error().message));
    for (const Place& p : places) found.verdicts.push_back(verdict_of(p.ask, no_answer()));
    found_wakes = true;
    return;
  }
  Batch b;
  b.channel = std::move(channel).value();
  b.places = std::move(places);
  b.since = now();  // the wait for the start is no time of the folders'
  batches.push_back(std::move(b));
}

void FolderWatch::Shared::start_batches(std::vector<Place> places) {
  // Shared among a few processes, in the order given (the folders of one
  // mount side by side): a process ends its share at a change of mount
  // once it has its part, and at kFoldersPerProcess in any case.
  const std::size_t part = std::max<std::size_t>(1, (places.size() + kProcessesPerRound - 1) / kProcessesPerRound);
  std::vector<Place> share;
  for (Place& p : places) {
    const bool full = share.size() >= kFoldersPerProcess || (share.size() >= part && share.back().mount != p.mount);
    if (full) start_batch(std::exchange(share, {}));
    share.push_back(std::move(p));
  }
  if (!share.empty()) start_batch(std::move(share));
}

void FolderWatch::Shared::dispatch(std::vector<FolderAsk> asks) {
  // The folders of one mount side by side, the mounts in the order first
  // asked: a mount that does not answer holds back its own folders, and
  // the others behind them in that process for one bound at most.
  std::map<std::string, std::vector<Place>> by_mount;
  std::vector<std::string> order;
  for (FolderAsk& a : asks) {
    if (stuck.contains(key_of(a))) {
      // Its earlier look is still stuck there: it would wait as long.
      found.verdicts.push_back(verdict_of(a, no_answer(), true));
      found_wakes = true;
      continue;
    }
    std::string mount = mounts.mount_point_of(a.text);
    auto [it, added] = by_mount.try_emplace(mount);
    if (added) order.push_back(mount);
    it->second.push_back(Place{std::move(a), std::move(mount)});
  }
  std::vector<Place> places;
  places.reserve(asks.size());
  for (const std::string& m : order) {
    for (Place& p : by_mount[m]) places.push_back(std::move(p));
  }
  if (!places.empty()) start_batches(std::move(places));
}

void FolderWatch::Shared::read_batch(std::list<Batch>::iterator it, Clock::time_point now) {
  Batch& b = *it;
  for (;;) {
    std::optional<lib::CheckWord> word = lib::take_check_word(b.channel.get());
    if (!word) return;
    if (b.holder) {
      if (!word->ended && word->place != b.next) continue;
      // The stuck look has answered or ended. Its answer, however late,
      // is the verdict on the path and shell it was started for; an end
      // without one only frees its path to be asked about again. Letting
      // the socket go stops the process at its next record.
      const FolderAsk& a = b.places[b.next].ask;
      stuck.erase(key_of(a));
      if (word->ended) {
        found.released.push_back(FolderNews::Released{a.program, a.text});
        found_wakes = true;
      } else {
        answered(a, std::move(word->found), true);
      }
      batches.erase(it);
      return;
    }
    if (word->ended || word->place != b.next || b.next >= b.places.size()) {
      // Ended without answering the rest (or said what is out of turn):
      // nothing holds those folders, but nothing was learnt of them either.
      if (b.next < b.places.size()) {
        lib::warn_repeated(kLogTarget, kEndedKind,
                           fmt::format(fmt::runtime(kFolderCheckEndedFormat), b.places[b.next].ask.text));
      }
      for (std::size_t i = b.next; i < b.places.size(); ++i) {
        found.verdicts.push_back(verdict_of(b.places[i].ask, no_answer()));
      }
      found_wakes = true;
      batches.erase(it);
      return;
    }
    answered(b.places[b.next].ask, std::move(word->found), false);
    ++b.next;
    b.since = now;
    if (b.next == b.places.size()) {
      batches.erase(it);
      return;
    }
  }
}

void FolderWatch::Shared::overdue(Batch& b) {
  const Place& stuck_at = b.places[b.next];
  const double bound = std::chrono::duration<double>(seams.bound).count();
  lib::warn_repeated(kLogTarget, kNoAnswerKind,
                     fmt::format(fmt::runtime(kFolderCheckNoAnswerFormat), stuck_at.ask.text, bound));
  found.verdicts.push_back(verdict_of(stuck_at.ask, no_answer(), true));
  found_wakes = true;
  stuck[key_of(stuck_at.ask)] = &b;
  b.holder = true;
  // The process hears that nobody waits for the folders after this one
  // (they go on elsewhere): once this one lets it go, it stops before it
  // opens the next. Its answer about this one is still read.
  (void)::shutdown(b.channel.get(), SHUT_WR);
  // The folders after it go on at once: those of other mounts together,
  // those of its own mount (which may not answer either) halved between two
  // processes, so that folders of one mount that stop answering one after
  // another cost the last of them about log2 of their number in bounds,
  // never one bound each, and still one process each at most.
  std::vector<Place> same, others;
  for (std::size_t i = b.next + 1; i < b.places.size(); ++i) {
    (b.places[i].mount == stuck_at.mount ? same : others).push_back(std::move(b.places[i]));
  }
  b.places.resize(b.next + 1);
  if (!others.empty()) start_batches(std::move(others));
  if (same.size() > 1) {
    const auto half = same.begin() + static_cast<std::ptrdiff_t>(same.size() / 2);
    std::vector<Place> later(std::make_move_iterator(half), std::make_move_iterator(same.end()));
    same.erase(half, same.end());
    start_batch(std::move(same));
    start_batch(std::move(later));
  } else if (!same.empty()) {
    start_batch(std::move(same));
  }
}

void FolderWatch::Shared::reread_mounts(Clock::time_point now) {
  pace.read(now);
  const std::vector<Provisional> doubtful = std::exchange(provisional, {});
  std::optional<std::string> text = seams.read_mounts ? seams.read_mounts(mounts_fd.get()) : std::nullopt;
  std::vector<std::string> changed;
  if (text && *text != mounts.text()) {
    lib::MountTable table(std::move(*text));
    changed = lib::changed_mount_points(mounts, table);
    mounts = std::move(table);
  }
  // What was seen while this reading was due: a change at or above its path
  // has it asked about anew by the main loop; otherwise, unless the table
  // explains it, it may have seen a change that came and went, and is
  // looked at once more.
  for (const Provisional& p : doubtful) {
    const bool under = std::any_of(changed.begin(), changed.end(),
                                   [&](const std::string& point) { return lib::at_or_below(p.ask.text, point); });
    if (under || explains(p)) continue;
    found.rechecks.push_back(FolderNews::Recheck{p.ask.tab, p.ask.program, p.ask.text, p.ask.seq});
    found_wakes = true;
  }
  for (std::string& point : changed) {
    if (!found_wakes && follows_below(followed, point)) found_wakes = true;
    found.mounts.push_back(std::move(point));
  }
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
    append(news.rechecks, found.rechecks);
  }
  // What concerns no folder followed waits for the main loop's next pass.
  if (!std::exchange(found_wakes, false)) return;
  has_news.store(true);
  if (wake_loop) wake_loop();
}

void FolderWatch::Shared::run() {
  pace = MountPace(seams.mount_settle, seams.mount_read_gap);
  if (seams.open_mounts) mounts_fd = seams.open_mounts();
  if (mounts_fd) {
    std::optional<std::string> text = seams.read_mounts ? seams.read_mounts(mounts_fd.get()) : std::nullopt;
    if (text) {
      mounts = lib::MountTable(std::move(*text));
      pace.read(now());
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
      if (followed_now) followed = std::move(*std::exchange(followed_now, std::nullopt));
    }
    if (mounts_fd && pace.gap_end() && now() >= *pace.gap_end()) {
      pollfd seen{mounts_fd.get(), seams.mounts_changed, 0};
      const bool changed = ::poll(&seen, 1, 0) > 0 && seen.revents != 0;
      pace.gap_ended(now(), changed);
      // Nothing changed since the last reading: what was seen meanwhile is
      // what that reading showed.
      if (!changed) provisional.clear();
    }
    if (mounts_fd && pace.due() && now() >= *pace.due()) reread_mounts(now());
    if (!asks.empty()) dispatch(std::move(asks));
    publish();

    const Clock::time_point before = now();
    Clock::time_point next = Clock::time_point::max();
    fds.assign(1, pollfd{wake.get(), POLLIN, 0});
    polled.clear();
    // While a reading is due, or the gap after the last runs, the table is
    // not polled: the events of a burst are one change, taken by a reading.
    const bool poll_mounts = mounts_fd && pace.watching();
    if (poll_mounts) fds.push_back(pollfd{mounts_fd.get(), seams.mounts_changed, 0});
    if (mounts_fd && pace.due()) next = *pace.due();
    if (mounts_fd && pace.gap_end()) next = std::min(next, *pace.gap_end());
    const std::size_t first_batch = fds.size();
    for (auto it = batches.begin(); it != batches.end(); ++it) {
      fds.push_back(pollfd{it->channel.get(), POLLIN, 0});
      polled.push_back(it);
      if (!it->holder) next = std::min(next, it->since + seams.bound);
    }
    int r = ::poll(fds.data(), fds.size(), millis_until(next, before));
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
    const Clock::time_point after = now();
    if (poll_mounts && fds[1].revents != 0) pace.changed(after);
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

void FolderWatch::follow(std::vector<std::string> folders) {
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  {
    std::lock_guard<std::mutex> g(shared_->mu);
    shared_->followed_now = std::move(folders);
  }
}

void FolderWatch::tick() {
  if (shared_->wake) shared_->wake_thread();
}

void FolderWatch::identity_differs(const lib::FolderIdentity& held) {
  {
    std::lock_guard<std::mutex> g(shared_->mu);
    shared_->news.mismatches.push_back(held);
  }
  shared_->has_news.store(true);
  if (shared_->wake_loop) shared_->wake_loop();
}

void FolderWatch::refused(const std::string& tab) {
  {
    std::lock_guard<std::mutex> g(shared_->mu);
    std::vector<std::string>& refused = shared_->news.refused;
    if (std::find(refused.begin(), refused.end(), tab) != refused.end()) return;
    refused.push_back(tab);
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
