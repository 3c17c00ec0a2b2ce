#include "headless/tab_jobs.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <system_error>

#include "headless/log_sink.h"
#include "lib/log.h"

namespace quorvane::headless {
namespace {

// A job's exports yield to the main loop and the tabs' readers: many at once
// never starve the loop of the CPU (best effort). Only ever called on a
// job's own thread: a niceness once raised cannot be lowered again without
// privilege, so the main loop's own thread must never take it.
void lower_this_threads_priority() {
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kJobNice);
}

}  // namespace

TabJobs::~TabJobs() { join_threads(); }

void TabJobs::set_wake(std::function<void()> wake) {
  std::lock_guard<std::mutex> g(mu_);
  wake_ = std::move(wake);
}

bool TabJobs::busy(std::string_view tab_id) const { return in_flight_.find(tab_id) != in_flight_.end(); }

void TabJobs::run(std::uint64_t job, std::string tab_id, const TabJobWork& work) {
  TabStepFn finish;
  try {
    finish = work(stopping_);
  } catch (...) {
    // No exception leaves a job: the finish stays empty and the main loop
    // tells the waiting client the change could not be applied.
    finish = nullptr;
  }
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> g(mu_);
    finished_.push_back(FinishedJob{job, std::move(tab_id), {}, std::move(finish)});
    wake = wake_;
  }
  done_cv_.notify_all();
  if (wake) wake();
}

void TabJobs::start(const std::string& tab_id, daemon_state::ChangePromise promise, TabJobWork work) {
  in_flight_.insert_or_assign(tab_id, std::move(promise));
  const std::uint64_t job = next_job_++;
  auto body = [this, job, tab_id, work = std::move(work)] { run(job, tab_id, work); };
  // Copied, not moved, into the thread: a thread that cannot be made leaves
  // `body` whole to run here.
  auto on_job_thread = [body] {
    lower_this_threads_priority();
    body();
  };
  try {
    threads_.emplace(job, start_thread_ ? start_thread_(on_job_thread) : std::thread(on_job_thread));
  } catch (const std::system_error& e) {
    QV_WARN(kLogTarget, "headless: no thread for a job of tab {} ({}); it runs on the main loop", tab_id, e.what());
    body();
  }
}

void TabJobs::defer(const std::string& tab_id, DeferredChange change) {
  auto& backlog = backlogs_[tab_id];
  if (change.input && !backlog.empty() && backlog.back().input) {
    daemon_state::InputRequest& last = *backlog.back().input;
    last.bytes.insert(last.bytes.end(), change.input->bytes.begin(), change.input->bytes.end());
    last.hold.join(std::move(change.input->hold));
    return;
  }
  backlog.push_back(std::move(change));
}

std::vector<TabJobs::FinishedJob> TabJobs::take_done(std::size_t most) {
  std::vector<FinishedJob> finished;
  {
    std::lock_guard<std::mutex> g(mu_);
    const std::size_t n = std::min(most, finished_.size());
    finished.assign(std::make_move_iterator(finished_.begin()),
                    std::make_move_iterator(finished_.begin() + static_cast<std::ptrdiff_t>(n)));
    finished_.erase(finished_.begin(), finished_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  for (FinishedJob& f : finished) {
    // The thread has nothing left to do but return.
    if (auto t = threads_.find(f.job); t != threads_.end()) {
      if (t->second.joinable()) t->second.join();
      threads_.erase(t);
    }
    if (auto it = in_flight_.find(f.tab_id); it != in_flight_.end()) {
      f.promise = std::move(it->second);
      in_flight_.erase(it);
    }
  }
  return finished;
}

namespace {

// Puts `typed` right behind the backlog's front (a rebuild): joined in front
// of the input waiting there, else as an entry of its own.
void carry_behind_front(std::deque<DeferredChange>& backlog, DeferredChange typed) {
  if (backlog.size() >= 2 && backlog[1].input) {
    daemon_state::InputRequest& later = *backlog[1].input;
    std::vector<std::uint8_t>& bytes = typed.input->bytes;
    bytes.insert(bytes.end(), later.bytes.begin(), later.bytes.end());
    later.bytes = std::move(bytes);
    later.hold.join(std::move(typed.input->hold));
    return;
  }
  backlog.insert(backlog.begin() + 1, std::move(typed));
}

}  // namespace

std::optional<DeferredChange> TabJobs::next_deferred(const std::string& tab_id) {
  if (busy(tab_id)) return std::nullopt;
  auto it = backlogs_.find(tab_id);
  if (it == backlogs_.end()) return std::nullopt;
  if (it->second.size() >= 2 && it->second[0].input && it->second[1].rebuild) {
    DeferredChange typed = std::move(it->second.front());
    it->second.pop_front();
    carry_behind_front(it->second, std::move(typed));
  }
  DeferredChange next = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) backlogs_.erase(it);
  return next;
}

bool TabJobs::any_done() const {
  std::lock_guard<std::mutex> g(mu_);
  return !finished_.empty();
}

bool TabJobs::wait_done(std::chrono::milliseconds bound) const {
  std::unique_lock<std::mutex> lk(mu_);
  return done_cv_.wait_for(lk, bound, [&] { return !finished_.empty(); });
}

void TabJobs::answer_waiting_changes(std::string_view reason) {
  stopping_.store(true);
  const daemon_state::ChangeOutcome stopping{daemon_state::ChangeVerdict::kStopping, std::string(reason)};
  for (auto& [id, backlog] : backlogs_) {
    for (const DeferredChange& change : backlog) change.promise.settle(stopping);
  }
  backlogs_.clear();
  for (const auto& [id, promise] : in_flight_) promise.settle(stopping);
}

void TabJobs::join_threads() {
  stopping_.store(true);
  for (auto& [job, thread] : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
  std::lock_guard<std::mutex> g(mu_);
  finished_.clear();
  wake_ = nullptr;
}

}  // namespace quorvane::headless
