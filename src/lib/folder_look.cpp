#include "lib/folder_look.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/fd_passing.h"
#include "lib/log.h"
#include "lib/log_repeats.h"
#include "lib/paths.h"
#include "lib/process.h"
#include "lib/reaper_reports.h"

namespace quorvane::lib {

using Clock = std::chrono::steady_clock;

struct FolderLooks::Look {
  std::string key;  // the folder's key (folder_form)
  std::mutex mu;
  // Everything below under `mu`.
  // Its first asker's deadline: once it has passed unanswered, the look is
  // the verdict on its folder.
  Clock::time_point deadline;
  // The latest deadline of any asker: a word that comes after it is taken
  // and let go by the watcher, for nobody waits for it any more.
  Clock::time_point latest;
  bool starting = true;  // its process is waiting to be started: no channel yet
  Clock::time_point asked_at;  // when its first asker asked for it
  // How long it waited to be started: every asker's deadline moves on by
  // this, the folder's bound counting only from the start.
  Clock::duration delay{0};
  UniqueFd channel;
  std::optional<FolderLook> answer;  // once its word (or its end) was taken
  // The watcher saw the word come within `latest` and left it to be taken.
  bool word_came = false;
  struct Waiter {
    Clock::time_point deadline;
    std::function<void()> settled;
  };
  std::vector<Waiter> waiters;  // still to be told
};

struct FolderLooks::Shared {
  Seams seams;
  std::mutex mu;
  // Everything below under `mu`.
  // Per folder (folder_form), the look under way there.
  std::map<std::string, std::shared_ptr<Look>> under_way;
  // Per folder, the answer its last look gave in time and when it was
  // taken; `recent_order` holds the same in the order taken, to forget them.
  struct Recent {
    FolderLook::Answer answer;
    Clock::time_point at;
  };
  std::map<std::string, Recent> recent;
  std::deque<std::pair<Clock::time_point, std::string>> recent_order;
  // The looks the watcher follows, and how it is woken.
  std::vector<std::shared_ptr<Look>> watched;
  UniqueFd wake;
  std::thread watcher;
  bool watcher_failed = false;  // said once
  bool starter_failed = false;  // said once
  // The looks whose process is still to be started, in the order asked,
  // with the path each looks into, and the thread that starts them.
  std::deque<std::pair<std::shared_ptr<Look>, std::string>> to_start;
  std::condition_variable start_wanted;
  std::thread starter;
  bool closing = false;
};

namespace {

constexpr std::string_view kLogTarget = "quorvane::folder_look";
constexpr std::string_view kNotStartedKind = "look-not-started";
// A waiter looks again at least this often, whoever took the word meanwhile.
constexpr std::chrono::milliseconds kPollSlice{100};
// How often a waiter looks again while its look's process is being started.
constexpr std::chrono::milliseconds kStartingSlice{5};

// A look's answer that holds nothing beside it.
FolderLook answer_alone(FolderLook::Answer answer) {
  FolderLook out;
  out.answer = answer;
  return out;
}

FolderLook no_answer() { return answer_alone(FolderLook::Answer::kNoAnswer); }

int millis_until(Clock::time_point when, Clock::time_point now) {
  if (when == Clock::time_point::max()) return -1;
  if (when <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

void wake_watcher(FolderLooks::Shared& s) {
  if (!s.wake) return;
  const std::uint64_t one = 1;
  (void)!::write(s.wake.get(), &one, sizeof one);
}

// Notes what `key`'s folder answered in time (lock of `s` held), and forgets
// what is too old to be asked for.
void note_recent_locked(FolderLooks::Shared& s, const std::string& key, FolderLook::Answer answer,
                        Clock::time_point now) {
  while (!s.recent_order.empty() && now - s.recent_order.front().first > kFolderRecentAnswer) {
    auto it = s.recent.find(s.recent_order.front().second);
    if (it != s.recent.end() && it->second.at == s.recent_order.front().first) s.recent.erase(it);
    s.recent_order.pop_front();
  }
  if (answer == FolderLook::Answer::kNoAnswer) return;
  s.recent[key] = FolderLooks::Shared::Recent{answer, now};
  s.recent_order.emplace_back(now, key);
}

void note_recent(const std::shared_ptr<FolderLooks::Shared>& s, const std::string& key, FolderLook::Answer answer,
                 Clock::time_point now) {
  if (!s) return;
  std::lock_guard<std::mutex> g(s->mu);
  note_recent_locked(*s, key, answer, now);
}

// The watcher's body: see folder_look.h. It waits only on the looks'
// sockets and its wake-up, never on a folder.
void watch(const std::shared_ptr<FolderLooks::Shared>& s) {
  using Look = FolderLooks::Look;
  std::vector<std::shared_ptr<Look>> looks;
  std::vector<pollfd> fds;
  std::vector<Look*> polled;
  std::vector<std::function<void()>> tell;
  std::vector<std::shared_ptr<Look>> finished;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(s->mu);
      if (s->closing) return;
      looks = s->watched;
    }
    const Clock::time_point now = Clock::now();
    fds.assign(1, pollfd{s->wake.get(), POLLIN, 0});
    polled.clear();
    tell.clear();
    finished.clear();
    Clock::time_point next = Clock::time_point::max();
    for (const std::shared_ptr<Look>& look : looks) {
      std::optional<FolderLook::Answer> taken;
      {
        std::lock_guard<std::mutex> g(look->mu);
        if (look->starting) continue;  // its starter wakes the watcher once it runs
        if (!look->answer && look->word_came && now >= look->latest) {
          // Come in time and taken by nobody: taken now, kept for those who
          // still hold the look, and the look is done.
          look->answer = take_look_word(look->channel.get());
          if (look->answer) {
            taken = look->answer->answer;
          } else {
            look->word_came = false;  // nothing there after all: watched again
          }
        }
        const bool answered = look->answer || look->word_came;
        for (auto it = look->waiters.begin(); it != look->waiters.end();) {
          if (answered || it->deadline <= now) {
            tell.push_back(std::move(it->settled));
            it = look->waiters.erase(it);
          } else {
            next = std::min(next, it->deadline);
            ++it;
          }
        }
        if (!answered) {
          fds.push_back(pollfd{look->channel.get(), POLLIN, 0});
          polled.push_back(look.get());
        } else if (!look->answer) {
          next = std::min(next, look->latest);
        }
        if (look->answer && look->waiters.empty()) finished.push_back(look);
      }
      if (taken) note_recent(s, look->key, *taken, now);
    }
    if (!finished.empty()) {
      std::lock_guard<std::mutex> g(s->mu);
      for (const std::shared_ptr<Look>& done : finished) {
        std::erase(s->watched, done);
        // An ended look is no verdict: its folder is looked into afresh.
        auto it = s->under_way.find(done->key);
        if (it != s->under_way.end() && it->second == done) s->under_way.erase(it);
      }
    }
    for (std::function<void()>& f : tell) {
      if (f) f();
    }
    if (!tell.empty() || !finished.empty()) continue;
    const int r = ::poll(fds.data(), fds.size(), millis_until(next, now));
    if (r < 0 && errno != EINTR) {
      // Nothing to wait on (should not happen): look again shortly rather
      // than spin.
      std::this_thread::sleep_for(kPollSlice);
      continue;
    }
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(s->wake.get(), &count, sizeof count);
    }
    const Clock::time_point after = Clock::now();
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Look* look = polled[i - 1];
      std::lock_guard<std::mutex> g(look->mu);
      if (look->answer) continue;
      if (after < look->latest) {
        look->word_came = true;  // left for whoever asked
      } else {
        // After every bound: nobody takes it. Taken and let go, so that the
        // folder it hands over no longer holds its mount.
        look->answer = take_look_word(look->channel.get());
        if (look->answer && look->answer->dir) look->answer = no_answer();
      }
    }
  }
}

// Has the watcher follow `look` (lock of `s` held); false when there is no
// watcher to be had.
bool watch_locked(const std::shared_ptr<FolderLooks::Shared>& s, const std::shared_ptr<FolderLooks::Look>& look) {
  if (s->closing) return false;
  if (!s->watcher.joinable()) {
    std::string cause;
    if (!s->wake) {
      const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (fd < 0) cause = std::string("eventfd: ") + std::strerror(errno);
      s->wake.reset(fd);
    }
    if (s->wake) {
      try {
        s->watcher = std::thread([s] { watch(s); });
      } catch (const std::system_error& e) {
        cause = e.what();
      }
    }
    if (!s->watcher.joinable()) {
      if (!s->watcher_failed) {
        s->watcher_failed = true;
        QV_WARN(kLogTarget, "{}", fmt::format(fmt::runtime(kFolderLookWatcherFormat), cause));
      }
      return false;
    }
  }
  s->watched.push_back(look);
  wake_watcher(*s);
  return true;
}

// Starts `look`'s process (into `path`) and hands it to the watcher; the
// time it waited for that moves every deadline on it.
void start_one(const std::shared_ptr<FolderLooks::Shared>& s, const std::shared_ptr<FolderLooks::Look>& look,
               const std::string& path) {
  using Look = FolderLooks::Look;
  Result<UniqueFd> channel = s->seams.start ? s->seams.start(path) : Result<UniqueFd>(make_error("no look program"));
  const Clock::time_point started = Clock::now();
  {
    std::lock_guard<std::mutex> lg(look->mu);
    look->starting = false;
    if (started > look->asked_at) {
      look->delay = started - look->asked_at;
      look->deadline += look->delay;
      look->latest += look->delay;
      for (Look::Waiter& w : look->waiters) w.deadline += look->delay;
    }
    if (channel) {
      look->channel = std::move(channel).value();
    } else {
      look->answer = no_answer();
    }
  }
  if (!channel) {
    // Every request may ask again: said once per interval, with a count.
    warn_repeated(kLogTarget, kNotStartedKind,
                  fmt::format(fmt::runtime(kFolderLookNotStartedFormat), path, channel.error().message));
  }
  std::unique_lock<std::mutex> g(s->mu);
  if (!channel) {
    auto it = s->under_way.find(look->key);
    if (it != s->under_way.end() && it->second == look) s->under_way.erase(it);
  }
  const bool watched = watch_locked(s, look);
  g.unlock();
  if (!watched) {
    // Nobody will tell them: those who asked learn of it when they ask.
    std::lock_guard<std::mutex> lg(look->mu);
    look->waiters.clear();
  }
}

// The starter's body: starts the looks' processes in the order asked, so
// that no asker waits for a process to start.
void start_looks(const std::shared_ptr<FolderLooks::Shared>& s) {
  for (;;) {
    std::pair<std::shared_ptr<FolderLooks::Look>, std::string> next;
    {
      std::unique_lock<std::mutex> g(s->mu);
      s->start_wanted.wait(g, [&] { return s->closing || !s->to_start.empty(); });
      if (s->closing) return;
      next = std::move(s->to_start.front());
      s->to_start.pop_front();
    }
    start_one(s, next.first, next.second);
  }
}

// Settles a look whose process will never be started: it answers "no
// answer".
void never_started(FolderLooks::Look& look) {
  std::lock_guard<std::mutex> lg(look.mu);
  look.starting = false;
  if (!look.answer) look.answer = no_answer();
  look.waiters.clear();
}

// Has the starter start `look`'s process (lock of `s` held); false when no
// starter can be had, and the caller starts it.
bool queue_start_locked(const std::shared_ptr<FolderLooks::Shared>& s, const std::shared_ptr<FolderLooks::Look>& look,
                        const std::string& path) {
  if (!s->starter.joinable()) {
    try {
      s->starter = std::thread([s] { start_looks(s); });
    } catch (const std::system_error& e) {
      if (!s->starter_failed) {
        s->starter_failed = true;
        QV_WARN(kLogTarget, "{}", fmt::format(fmt::runtime(kFolderLookStarterFormat), e.what()));
      }
      return false;
    }
  }
  s->to_start.emplace_back(look, path);
  s->start_wanted.notify_one();
  return true;
}

// Starts the look program with `args` after its name; the end of the
// socket its words come on. The first process only starts the look's own
// and leaves.
Result<UniqueFd> start_look_program(const std::string& program, std::vector<std::string> args) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return make_error(std::string("socket: ") + std::strerror(errno));
  }
  UniqueFd ours(ends[0]);
  UniqueFd theirs(ends[1]);
  SpawnRequest req;
  req.program = program;
  req.argv0 = kReaperProgramName;
  req.args = std::move(args);
  req.clear_env = true;
  req.stdout_fd = theirs.get();
  auto ran = run_to_end(req);
  if (!ran) return ran.error();
  return ours;
}

// What one record says from its word on (`n` bytes at `record`), with the
// folder it handed over (if any); kNoAnswer for what is no record.
FolderLook read_look_record(const char* record, std::size_t n, UniqueFd dir) {
  if (n < 1) return no_answer();
  FolderLook out;
  if (n > 1 + sizeof(FolderLookFound)) {
    FolderLookFound found{};
    std::memcpy(&found, record + 1, sizeof found);
    out.identity = FolderIdentity{makedev(found.dev_major, found.dev_minor), found.ino};
    out.path.emplace(record + 1 + sizeof found, n - 1 - sizeof found);
  } else if (n != 1) {
    return no_answer();
  }
  switch (static_cast<FolderLookWord>(static_cast<unsigned char>(record[0]))) {
    case FolderLookWord::entered:
      out.answer = dir ? FolderLook::Answer::kEntered : FolderLook::Answer::kNotEntered;
      if (dir) out.dir = std::make_shared<const UniqueFd>(std::move(dir));
      return out;
    case FolderLookWord::not_entered:
      out.answer = FolderLook::Answer::kNotEntered;
      return out;
    case FolderLookWord::not_directory:
      return answer_alone(FolderLook::Answer::kNotDirectory);
    case FolderLookWord::elsewhere:
      out.answer = FolderLook::Answer::kElsewhere;
      return out;
    case FolderLookWord::reached:
      out.answer = FolderLook::Answer::kReached;
      return out;
  }
  return no_answer();
}

}  // namespace

Result<UniqueFd> start_look_process(const std::string& program, const std::string& path) {
  return start_look_program(program, {kFolderLookWord, kFolderLookNoDaemon, path});
}

Result<UniqueFd> start_check_process(const std::string& program, const std::vector<std::string>& folders) {
  std::vector<std::string> args;
  args.reserve(folders.size() + 2);
  args.emplace_back(kFolderCheckWord);
  args.emplace_back(kFolderLookNoDaemon);
  args.insert(args.end(), folders.begin(), folders.end());
  return start_look_program(program, std::move(args));
}

std::optional<FolderLook> take_look_word(int channel) {
  std::array<char, 1 + sizeof(FolderLookFound) + kFolderLookPathMax> record{};
  FdMessage m = receive_with_fd(channel, std::span<char>(record), MSG_DONTWAIT);
  if (m.size < 0 && (m.error == EAGAIN || m.error == EWOULDBLOCK)) return std::nullopt;
  // Ended without a word (or said what is not a word): as no answer.
  if (m.size < 1 || m.truncated) return no_answer();
  FolderLook out = read_look_record(record.data(), static_cast<std::size_t>(m.size), std::move(m.first));
  // A look says whether it entered: a check's word is none of a look's.
  if (out.answer == FolderLook::Answer::kReached) return no_answer();
  return out;
}

std::optional<CheckWord> take_check_word(int channel) {
  std::array<char, sizeof(std::uint32_t) + 1 + sizeof(FolderLookFound) + kFolderLookPathMax> record{};
  FdMessage m = receive_with_fd(channel, std::span<char>(record), MSG_DONTWAIT);
  if (m.size < 0 && (m.error == EAGAIN || m.error == EWOULDBLOCK)) return std::nullopt;
  CheckWord out;
  // A check hands no folder over: a record that does is none of its.
  if (m.size < static_cast<ssize_t>(sizeof(std::uint32_t) + 1) || m.truncated || m.first) {
    out.ended = true;
    return out;
  }
  std::memcpy(&out.place, record.data(), sizeof out.place);
  out.found = read_look_record(record.data() + sizeof out.place, static_cast<std::size_t>(m.size) - sizeof out.place,
                               UniqueFd());
  const FolderLook::Answer a = out.found.answer;
  if (a != FolderLook::Answer::kReached && a != FolderLook::Answer::kNotDirectory &&
      a != FolderLook::Answer::kElsewhere) {
    out = CheckWord{};
    out.ended = true;
  }
  return out;
}

FolderLooks::FolderLooks(std::optional<std::string> look_program) : shared_(std::make_shared<Shared>()) {
  if (look_program) {
    shared_->seams.start = [program = std::move(*look_program)](const std::string& path) {
      return start_look_process(program, path);
    };
  }
}

FolderLooks::FolderLooks(Seams seams) : shared_(std::make_shared<Shared>()) { shared_->seams = std::move(seams); }

FolderLooks::~FolderLooks() {
  std::thread watcher;
  std::thread starter;
  std::deque<std::pair<std::shared_ptr<Look>, std::string>> unstarted;
  {
    std::lock_guard<std::mutex> g(shared_->mu);
    shared_->closing = true;
    watcher = std::move(shared_->watcher);
    starter = std::move(shared_->starter);
    unstarted.swap(shared_->to_start);
    wake_watcher(*shared_);
    shared_->start_wanted.notify_all();
  }
  if (starter.joinable()) starter.join();
  if (watcher.joinable()) watcher.join();
  // Whoever still holds one of these learns it will not answer.
  for (auto& [look, path] : unstarted) never_started(*look);
}

std::optional<FolderLook> FolderLooks::Pending::answered_now() const {
  if (answer_) return answer_;
  std::optional<FolderLook> got;
  bool in_time = false;
  const Clock::time_point now = Clock::now();
  {
    std::lock_guard<std::mutex> g(look_->mu);
    if (look_->starting) return std::nullopt;
    if (!look_->answer) {
      look_->answer = take_look_word(look_->channel.get());
      in_time = look_->answer.has_value() && now <= look_->latest;
    }
    got = look_->answer;
  }
  if (in_time) note_recent(shared_.lock(), look_->key, got->answer, now);
  return got;
}

Clock::time_point FolderLooks::Pending::deadline() const {
  if (!look_) return deadline_;
  std::lock_guard<std::mutex> g(look_->mu);
  return deadline_ + look_->delay;
}

bool FolderLooks::Pending::started() const {
  if (!look_) return true;
  std::lock_guard<std::mutex> g(look_->mu);
  return !look_->starting;
}

bool FolderLooks::Pending::settled() const {
  if (answered_now().has_value()) return true;
  // The wait for its process to start is no time of the folder's.
  return started() && Clock::now() >= deadline();
}

bool FolderLooks::Pending::wait_until(Clock::time_point until) const {
  for (;;) {
    if (answered_now()) return true;
    const auto now = Clock::now();
    const Clock::time_point due = started() ? deadline() : Clock::time_point::max();
    if (now >= due) return true;
    const auto limit = std::min(until, due);
    if (now >= limit) return false;
    int channel;
    {
      std::lock_guard<std::mutex> g(look_->mu);
      channel = look_->starting ? -1 : look_->channel.get();
    }
    const auto slice = channel < 0 ? std::chrono::milliseconds(kStartingSlice) : kPollSlice;
    const auto wait = std::min<Clock::duration>(limit - now, slice);
    const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    if (channel < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } else {
      pollfd p{channel, POLLIN, 0};
      (void)::poll(&p, 1, ms);
    }
  }
}

FolderLook FolderLooks::Pending::result() const {
  while (!wait_until(Clock::time_point::max())) {
  }
  if (auto got = answered_now()) return *got;
  return no_answer();
}

std::shared_ptr<const FolderLooks::Pending> FolderLooks::start(const std::string& path,
                                                               Clock::time_point deadline,
                                                               std::function<void()> settled) {
  return start_keyed(path, std::nullopt, deadline, std::move(settled));
}

std::shared_ptr<const FolderLooks::Pending> FolderLooks::start_through(const std::string& link,
                                                                       const std::string& read,
                                                                       Clock::time_point deadline,
                                                                       std::function<void()> settled) {
  return start_keyed(link, read, deadline, std::move(settled));
}

std::shared_ptr<const FolderLooks::Pending> FolderLooks::start_keyed(const std::string& path,
                                                                     const std::optional<std::string>& read,
                                                                     Clock::time_point deadline,
                                                                     std::function<void()> settled) {
  // Forgets an ended look once a holder lets it go: its folder is looked
  // into afresh. One that outlived its bound unanswered stays, as the
  // verdict on its folder, until it has ended.
  struct Releasing : Pending {
    ~Releasing() {
      if (!look_) return;
      auto s = shared_.lock();
      if (!s) return;
      bool ended;
      {
        std::lock_guard<std::mutex> g(look_->mu);
        ended = look_->answer.has_value();
      }
      if (!ended) return;
      std::lock_guard<std::mutex> g(s->mu);
      auto it = s->under_way.find(look_->key);
      if (it != s->under_way.end() && it->second == look_) s->under_way.erase(it);
    }
  };
  auto pending = std::make_shared<Releasing>();
  pending->deadline_ = deadline;
  pending->shared_ = shared_;
  const auto unusable = [](const std::string& text) { return text.empty() || text.find('\0') != std::string::npos; };
  if (unusable(path) || (read && unusable(*read))) {
    pending->answer_ = FolderLook{};
    return pending;
  }
  // A look through a link is keyed by the link and the path read, joined
  // by a NUL, which no path's key holds: it shares with no look by a path.
  const std::string key = read ? folder_form(path) + '\0' + folder_form(*read) : folder_form(path);
  const Clock::time_point now = Clock::now();
  std::unique_lock<std::mutex> g(shared_->mu);
  if (auto it = shared_->under_way.find(key); it != shared_->under_way.end()) {
    const std::shared_ptr<Look> earlier = it->second;
    bool ended;
    bool stuck;
    {
      std::lock_guard<std::mutex> lg(earlier->mu);
      if (!earlier->starting && !earlier->answer) {
        earlier->answer = take_look_word(earlier->channel.get());
        if (earlier->answer && now <= earlier->latest) note_recent_locked(*shared_, key, earlier->answer->answer, now);
      }
      ended = earlier->answer.has_value();
      stuck = !ended && !earlier->starting && now >= earlier->deadline;
      if (!ended && !stuck) {
        // Answered with it; told when it answers or this asker's own
        // deadline passes.
        earlier->latest = std::max(earlier->latest, deadline);
        if (settled) earlier->waiters.push_back(Look::Waiter{deadline, std::move(settled)});
      }
    }
    if (stuck) {
      // The earlier look at this very folder did not answer in its bound
      // and has not ended: this one would wait as long.
      pending->answer_ = no_answer();
      return pending;
    }
    if (!ended) {
      pending->look_ = earlier;
      wake_watcher(*shared_);
      return pending;
    }
    shared_->under_way.erase(it);  // this one looks afresh
  }
  auto look = std::make_shared<Look>();
  look->key = key;
  look->deadline = deadline;
  look->latest = deadline;
  look->asked_at = now;
  if (settled) look->waiters.push_back(Look::Waiter{deadline, std::move(settled)});
  shared_->under_way[key] = look;
  pending->look_ = look;
  if (shared_->closing) {
    g.unlock();
    never_started(*look);
    return pending;
  }
  // The asker never waits for a process to start: the starter starts it.
  if (queue_start_locked(shared_, look, path)) return pending;
  g.unlock();
  start_one(shared_, look, path);
  return pending;
}

FolderLook FolderLooks::look(const std::string& path, std::chrono::milliseconds bound) {
  return start(path, Clock::now() + bound)->result();
}

std::optional<FolderLook::Answer> FolderLooks::recent_answer(const std::string& path) const {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  const std::string key = folder_form(path);
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> g(shared_->mu);
  auto it = shared_->recent.find(key);
  if (it == shared_->recent.end() || now - it->second.at > kFolderRecentAnswer) return std::nullopt;
  return it->second.answer;
}

FolderLook::Answer FolderLooks::answer_of(const std::string& path, std::chrono::milliseconds bound) {
  if (std::optional<FolderLook::Answer> known = recent_answer(path)) return *known;
  return look(path, bound).answer;
}

}  // namespace quorvane::lib
