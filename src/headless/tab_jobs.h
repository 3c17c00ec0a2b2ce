// The main loop's work that waits or costs per tab (ending a tab's programs,
// waiting for its last output, exporting its screen) runs on a thread of its
// own, one job per tab at a time, so that the loop goes on with every other
// tab meanwhile. A job's worker part returns the short part that finishes it
// on the main loop, which takes it in a later pass. While a tab has a job in
// flight, the changes for it that need the finished record wait in the
// tab's own backlog, in the order asked, and start once the job is done
// (which kinds those are is said once, by defer_behind_job in
// request_step.h); other tabs are never held.
//
// Threads: one per job, and a tab id has at most one job in flight, so there
// are never more job threads than the tabs in the list plus the tabs being
// closed (a close job runs for a tab already taken out of the list). Every
// thread is joined on the main loop (as its job is taken, and at the latest
// by join_threads at the daemon's stop), so none outlives the daemon's run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon_state/change_outcome.h"
#include "daemon_state/requests.h"
#include "headless/tab.h"

namespace quorvane::headless {

struct RequestStepContext;

// The part of a change or job that runs on the main loop, with the tab list.
using TabStepFn = std::function<void(std::vector<Tab>& tabs, std::size_t& active, RequestStepContext& ctx)>;

// A change waiting in a tab's backlog: how it applies once its turn comes,
// and the promise of the client waiting for it (none: nobody waits). Typed
// input names its request, which `apply` sends: input deferred right behind
// it joins it there, so a tab busy for long keeps one entry for what is typed
// meanwhile, however many messages carried it. `rebuild`: the change
// replaces the tab's shell (its job ends the shell that runs then).
struct DeferredChange {
  daemon_state::ChangePromise promise;
  TabStepFn apply;
  std::shared_ptr<daemon_state::InputRequest> input{};
  bool rebuild = false;
};

// A job's worker part: it may wait and cost, and touches only the shared
// handles it was given (never a Tab record). It returns the job's finish.
// `stopping` turns true once the daemon stops: work nobody will use can be
// skipped then.
using TabJobWork = std::function<TabStepFn(const std::atomic<bool>& stopping)>;

// The niceness of a job's thread. Only a job's own thread takes it: work
// that runs on the caller's thread leaves the caller's priority as it was.
inline constexpr int kJobNice = 10;

// Starts `body` on a new thread; throws std::system_error when no thread
// can be made. A seam for tests; empty: std::thread.
using JobThreadStarter = std::function<std::thread(std::function<void()> body)>;

class TabJobs {
 public:
  explicit TabJobs(JobThreadStarter start_thread = {}) : start_thread_(std::move(start_thread)) {}
  ~TabJobs();  // join_threads()
  TabJobs(const TabJobs&) = delete;
  TabJobs& operator=(const TabJobs&) = delete;

  // Called from a job's thread once its work is done: wakes the main loop.
  void set_wake(std::function<void()> wake);

  // Whether the tab has a job in flight (main loop only).
  bool busy(std::string_view tab_id) const;
  // Jobs in flight (main loop only).
  std::size_t in_flight() const { return in_flight_.size(); }
  // Whether any job is in flight or any change waits in a backlog.
  bool idle() const { return in_flight_.empty() && backlogs_.empty(); }

  // Starts `work` on a thread of its own for the tab, which must not be
  // busy; `promise` is the waiting client's, told at a stop. Without a
  // thread (none could be made; logged) the work runs here, at once, at
  // this thread's priority.
  void start(const std::string& tab_id, daemon_state::ChangePromise promise, TabJobWork work);

  // Puts a change behind the tab's job (typed input right behind typed
  // input joins it).
  void defer(const std::string& tab_id, DeferredChange change);

  // The tabs whose close waits in their backlog (main loop only): what is
  // asked of them after it goes with them, never applies before it.
  void mark_closing(const std::string& tab_id) { closing_.insert(tab_id); }
  void unmark_closing(std::string_view tab_id) {
    if (auto it = closing_.find(tab_id); it != closing_.end()) closing_.erase(it);
  }
  bool closing(std::string_view tab_id) const { return closing_.find(tab_id) != closing_.end(); }
  bool any_closing() const { return !closing_.empty(); }

  // A job whose work is done: its tab, the waiting client's promise (filled
  // in as the job is taken) and its finish (none when its work failed).
  struct FinishedJob {
    std::uint64_t job = 0;
    std::string tab_id;
    daemon_state::ChangePromise promise;
    TabStepFn finish;
  };
  // The jobs whose work is done (at most `most`, the first to finish); their
  // tabs are no longer busy and their threads are joined.
  std::vector<FinishedJob> take_done(std::size_t most = std::numeric_limits<std::size_t>::max());
  // Whether a job's work is done and its finish not taken yet.
  bool any_done() const;
  // The next change in the tab's backlog, if the tab is not busy. Typed
  // input right in front of a rebuild is never handed out before it: the
  // shell it would reach, started a moment ago, would be ended by that
  // rebuild's job before it read a line. It moves behind the rebuild, in
  // front of what was typed after it, and so reaches the shell that runs
  // once the rebuilds waiting in a row are done (or the shell that runs
  // on, when the rebuild starts no job), in order, none lost.
  std::optional<DeferredChange> next_deferred(const std::string& tab_id);

  // Waits until some job's work is done, at most `bound`; whether one is.
  bool wait_done(std::chrono::milliseconds bound) const;

  // At a stop: tells the jobs the daemon stops; every change in a backlog
  // is dropped and every waited change, in a backlog or in flight, is told
  // `reason`. Jobs in flight go on to their end, their finishes unrun.
  void answer_waiting_changes(std::string_view reason);

  // Tells the jobs the daemon stops and joins every job thread (each ends
  // within its own bound). Finishes not taken are dropped. Idempotent.
  void join_threads();

 private:
  void run(std::uint64_t job, std::string tab_id, const TabJobWork& work);

  JobThreadStarter start_thread_;

  // Main-loop side.
  std::map<std::string, daemon_state::ChangePromise, std::less<>> in_flight_;
  std::map<std::string, std::deque<DeferredChange>, std::less<>> backlogs_;
  std::set<std::string, std::less<>> closing_;
  std::map<std::uint64_t, std::thread> threads_;
  std::uint64_t next_job_ = 1;

  // Shared with the job threads.
  mutable std::mutex mu_;
  mutable std::condition_variable done_cv_;
  std::vector<FinishedJob> finished_;
  std::function<void()> wake_;
  std::atomic<bool> stopping_{false};
};

}  // namespace quorvane::headless
