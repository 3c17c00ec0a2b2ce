/*
 * Keeps the last counts of each folder behind one mutex and has a single detached thread make the
 * recounts. want() records the folder in entries, marks it under way, pushes it onto due and
 * writes the eventfd. The thread swaps due out and counts each folder, either through walk or by
 * starting worker counts for both boxes. It polls those children until each answers, ends or
 * passes its bound, then settles the results into entries. known() and first_count() only read
 * entries under the same mutex. The thread holds State through a shared_ptr, so State outlives the
 * board until the thread sees stopping.
 */
#include "api_ws/box_board.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "api_ws/box_counts.h"
#include "boxes/box_names.h"
#include "lib/log.h"
#include "lib/unique_fd.h"

namespace quorvane::api_ws {
namespace {

constexpr std::string_view kLogTarget = "quorvane::api::ws";
// Index 0 is the outbox and 1 the inbox; Round's arrays, settle() and the walk branch of run() all
// rely on this order.
constexpr std::array<std::string_view, 2> kBoxes{boxes::kOutbox, boxes::kInbox};

// One folder's recount under way on the board's thread.
struct Round {
  std::string cwd;
  // One slot per kBoxes entry; a slot empties when its box sends a word, when its child ends, or
  // when its bound passes.
  std::array<std::optional<box_worker::BoxWork::PendingCount>, 2> pending;
  // Set only for a box whose child sent a count word; an empty slot leaves that box's last count
  // in place.
  std::array<std::optional<std::uint64_t>, 2> counted;
  // The round is done once neither box still waits, whatever either said.
  bool over() const { return !pending[0] && !pending[1]; }
};

}  // namespace

struct BoxCountBoard::State {
  std::shared_ptr<box_worker::BoxWork> work;
  Walk walk;
  // Wakes the thread: a recount is due, or the board is going.
  lib::UniqueFd wake;

  std::mutex mu;
  // began is when the last recount was queued and wanted is when a session last asked; under_way
  // lasts from want() until settle().
  struct Entry {
    BoxTally tally;
    std::optional<Clock::time_point> began;
    Clock::time_point wanted;
    bool under_way = false;
    bool counted = false;     // a recount counted a box of it
    bool unanswered = false;  // its last recount counted nothing
  };
  std::map<std::string, Entry> entries;
  // Folders queued since the thread last looked; want() pushes a folder only while it is not under
  // way, so it appears at most once.
  std::deque<std::string> due;
  bool stopping = false;
  // The thread counts: it started and has not ended. Without it no count
  // ever comes, and nobody is to wait for one.
  bool counting = false;

  // Adds one to the eventfd counter; a failed write is ignored, since any nonzero count already
  // makes poll report the fd readable.
  void raise() {
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }
  // Reading an eventfd returns and resets its whole counter, so one read clears any number of
  // raise() calls.
  void drain_wake() {
    std::uint64_t n = 0;
    (void)!::read(wake.get(), &n, sizeof n);
  }

  // The round's counts are in: boxes that answered take their new count.
  void settle(const Round& r) {
    std::lock_guard<std::mutex> g(mu);
    auto it = entries.find(r.cwd);
    if (it == entries.end()) return;
    if (r.counted[0]) it->second.tally.outbox = *r.counted[0];
    if (r.counted[1]) it->second.tally.inbox = *r.counted[1];
    // In a walk round both counts are set, so any is true; in a worker round a box whose child
    // ended or timed out leaves its slot empty. unanswered describes only this round, while
    // counted stays true once set.
    const bool any = r.counted[0] || r.counted[1];
    it->second.counted = it->second.counted || any;
    it->second.unanswered = !any;
    // Clearing under_way lets the next want() queue the folder again.
    it->second.under_way = false;
  }

  // Starts the counts of a folder that fell due.
  Round begin(const std::string& cwd) {
    Round r;
    r.cwd = cwd;
    // Without a worker both slots stay empty, so the round is over at once and settles as
    // unanswered.
    if (!work) return r;
    for (std::size_t i = 0; i < kBoxes.size(); ++i) r.pending[i] = work->start_count(cwd, kBoxes[i]);
    return r;
  }

  // Takes what the round's children said; a count past its bound is its
  // box's verdict.
  void look(Round& r, Clock::time_point now) {
    for (std::size_t i = 0; i < kBoxes.size(); ++i) {
      auto& p = r.pending[i];
      if (!p) continue;
      box_worker::Received word;
      // A word ends the slot with its count; an end without a word leaves the box uncounted.
      const auto got = p->exchange.poll(word);
      if (got == box_worker::Exchange::Outcome::kWord) {
        r.counted[i] = box_worker::BoxWork::count_of(word);
        p.reset();
      } else if (got == box_worker::Exchange::Outcome::kEnded) {
        p.reset();
      } else if (const auto due = p->exchange.due(now, work->bound()); due != box_worker::Exchange::Due::kNotYet) {
        // A count that waited too long for a child says nothing of its box.
        if (due == box_worker::Exchange::Due::kFolder) work->count_stuck(std::move(*p));
        // Past its bound the slot is dropped either way; only a kFolder verdict hands the pending
        // count to the worker through count_stuck.
        p.reset();
      }
    }
  }

  // Each pass takes the queued folders, counts or starts them, settles finished rounds, then
  // sleeps in poll until the eventfd, a child's fd or the nearest bound.
  void run() {
    std::vector<Round> rounds;
    for (;;) {
      std::deque<std::string> taken;
      {
        std::lock_guard<std::mutex> g(mu);
        // stopping is checked only at the top of a pass, so rounds in progress are abandoned
        // rather than awaited.
        if (stopping) return;
        // Swapping under the lock empties due at once; want() calls made during the counting queue
        // for the next pass.
        taken.swap(due);
      }
      for (const std::string& cwd : taken) {
        // With walk set, the folder is counted on this thread and settled right away, with no
        // child involved.
        if (walk) {
          Round r;
          r.cwd = cwd;
          const BoxTally t = walk(cwd);
          r.counted = {t.outbox, t.inbox};
          settle(r);
        } else {
          rounds.push_back(begin(cwd));
        }
      }
      // One instant for the whole sweep, so every slot is judged against the same time.
      const auto now = Clock::now();
      for (Round& r : rounds) look(r, now);
      for (auto it = rounds.begin(); it != rounds.end();) {
        if (!it->over()) {
          ++it;
          continue;
        }
        settle(*it);
        it = rounds.erase(it);
      }

      // Waits for a word, a bound to pass, or a new recount.
      std::vector<pollfd> fds{pollfd{wake.get(), POLLIN, 0}};
      // max() stands for no deadline; poll then waits on the eventfd alone with timeout -1.
      auto until = Clock::time_point::max();
      for (const Round& r : rounds) {
        for (const auto& p : r.pending) {
          if (!p) continue;
          fds.push_back(pollfd{p->exchange.fd(), POLLIN, 0});
          until = std::min(until, p->exchange.deadline(work->bound()));
        }
      }
      int timeout = -1;
      if (until != Clock::time_point::max()) {
        // Rounded up so poll does not wake just before the deadline and spin; for example, 1.2 ms
        // left gives 2.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        // A deadline already past gives 0, so poll returns at once and look() expires the slot;
        // each call waits at most a minute.
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      }
      // Only the eventfd is drained here; readable child fds are read by look() on the next pass.
      // An error or timeout just loops.
      if (::poll(fds.data(), fds.size(), timeout) > 0 && (fds[0].revents & POLLIN) != 0) drain_wake();
    }
  }
};

// Counts both boxes on the calling thread; the inbox is always counted here, and read_only is
// applied only in known().
BoxTally walk_box_tally(const std::string& cwd) {
  const std::filesystem::path root(cwd);
  return BoxTally{count_box_dir(root, boxes::kOutbox), count_box_dir(root, boxes::kInbox)};
}

BoxCountBoard::BoxCountBoard(std::shared_ptr<box_worker::BoxWork> work, Walk walk)
    : state_(std::make_shared<State>()) {
  state_->work = std::move(work);
  state_->walk = std::move(walk);
  // With neither counter no thread starts and counting stays false, so first_count answers Missing
  // for every folder.
  if (!state_->work && !state_->walk) return;
  // Non-blocking, so drain_wake never stalls the thread when the counter is already zero.
  state_->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state_->wake) {
    QV_WARN(kLogTarget, "box counts: no thread counts the tabs' boxes (eventfd: {}); the counts stay 0",
            std::strerror(errno));
    return;
  }
  // Set before the thread exists; the thread clears it itself when run() returns or throws.
  state_->counting = true;
  try {
    // The lambda copies the shared_ptr, so State stays alive after the board is destroyed until
    // the detached thread returns.
    std::thread([state = state_] {
      try {
        state->run();
      } catch (const std::exception& e) {
        QV_WARN(kLogTarget, "box counts: the thread that counts the tabs' boxes ended: {}", e.what());
      }
      std::lock_guard<std::mutex> g(state->mu);
      state->counting = false;
    }).detach();
  } catch (const std::exception& e) {
    // If starting the thread throws, no thread holds State, so counting is reset and no count will
    // come.
    state_->counting = false;
    QV_WARN(kLogTarget, "box counts: no thread counts the tabs' boxes ({}); the counts stay 0", e.what());
  }
}

// Only signals: stopping plus a wake makes run() return at its next check; the thread is not
// joined.
BoxCountBoard::~BoxCountBoard() {
  {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->stopping = true;
  }
  // Without an eventfd no thread was started, so there is nothing to wake.
  if (state_->wake) state_->raise();
}

BoxTally BoxCountBoard::known(const std::string& cwd, bool read_only) {
  std::lock_guard<std::mutex> g(state_->mu);
  auto it = state_->entries.find(cwd);
  BoxTally tally = it == state_->entries.end() ? BoxTally{} : it->second.tally;
  // Only the copy handed out is zeroed; the stored inbox count stays for other viewers.
  if (read_only) tally.inbox = 0;
  return tally;
}

BoxCountBoard::FirstCount BoxCountBoard::first_count(const std::string& cwd) {
  std::lock_guard<std::mutex> g(state_->mu);
  if (!state_->counting) return FirstCount::Missing;
  auto it = state_->entries.find(cwd);
  // A folder not yet asked about is reported Coming.
  if (it == state_->entries.end()) return FirstCount::Coming;
  if (it->second.counted) return FirstCount::Known;
  // Missing only when the last recount counted no box and no new one is under way; a folder asked
  // again after no answer shows Coming until that round settles.
  return it->second.unanswered && !it->second.under_way ? FirstCount::Missing : FirstCount::Coming;
}

bool BoxCountBoard::want(const std::string& cwd, Clock::time_point now) {
  {
    std::lock_guard<std::mutex> g(state_->mu);
    for (auto it = state_->entries.begin(); it != state_->entries.end();) {
      // Every call sweeps out folders not asked about for kBoxBoardForget; a folder under way is
      // kept so that settle finds it, and a now earlier than wanted never counts as stale.
      const bool stale = !it->second.under_way && now >= it->second.wanted && now - it->second.wanted >= kBoxBoardForget;
      it = stale ? state_->entries.erase(it) : std::next(it);
    }
    // operator[] creates a new folder's entry with began empty, so it always falls due.
    State::Entry& e = state_->entries[cwd];
    e.wanted = now;
    if (e.under_way) return false;
    // At most one recount per kBoxRecountInterval from the last start, and a now before began
    // allows one at once. For example, with began at 10.0 s, a now of 10.6 s is refused and 11.0 s
    // is queued.
    if (e.began && now >= *e.began && now - *e.began < kBoxRecountInterval) return false;
    e.began = now;
    e.under_way = true;
    state_->due.push_back(cwd);
  }
  // The wake is written after the lock is released; the thread takes due on its next pass.
  state_->raise();
  return true;
}

}  // namespace quorvane::api_ws
