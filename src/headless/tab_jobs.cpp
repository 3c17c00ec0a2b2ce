#include "headless/tab_jobs.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <system_error>

namespace quorvane::headless {

TabJobs::~TabJobs() { end(); }

void TabJobs::set_wake(std::function<void()> wake) {
  std::lock_guard<std::mutex> g(mu_);
  wake_ = std::move(wake);
}

bool TabJobs::busy(std::string_view tab_id) const { return in_flight_.find(tab_id) != in_flight_.end(); }

void TabJobs::run(std::uint64_t job, std::string tab_id, const TabJobWork& work) {
  // A job's exports yield to the main loop and the tabs' readers: many at
  // once never starve the loop of the CPU (best effort).
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kJobNice);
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
    finished_.push_back(Finished{job, std::move(tab_id), std::move(finish)});
    wake = wake_;
  }
  done_cv_.notify_all();
  if (wake) wake();
}

void TabJobs::start(const std::string& tab_id, daemon_state::ChangePromise promise, TabJobWork work) {
  in_flight_.insert_or_assign(tab_id, std::move(promise));
  const std::uint64_t job = next_job_++;
  auto body = [this, job, tab_id, work = std::move(work)] { run(job, tab_id, work); };
  try {
    threads_.emplace(job, std::thread(body));
  } catch (const std::system_error&) {
    body();
  }
}

void TabJobs::defer(const std::string& tab_id, DeferredChange change) {
  backlogs_[tab_id].push_back(std::move(change));
}

std::vector<TabJobs::Done> TabJobs::take_done(std::size_t most) {
  std::vector<Finished> finished;
  {
    std::lock_guard<std::mutex> g(mu_);
    const std::size_t n = std::min(most, finished_.size());
    finished.assign(std::make_move_iterator(finished_.begin()),
                    std::make_move_iterator(finished_.begin() + static_cast<std::ptrdiff_t>(n)));
    finished_.erase(finished_.begin(), finished_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  std::vector<Done> done;
  done.reserve(finished.size());
  for (Finished& f : finished) {
    // The thread has nothing left to do but return.
    if (auto t = threads_.find(f.job); t != threads_.end()) {
      if (t->second.joinable()) t->second.join();
      threads_.erase(t);
    }
    daemon_state::ChangePromise promise;
    if (auto it = in_flight_.find(f.tab_id); it != in_flight_.end()) {
      promise = std::move(it->second);
      in_flight_.erase(it);
    }
    done.push_back(Done{std::move(f.tab_id), std::move(promise), std::move(f.finish)});
  }
  return done;
}

std::optional<DeferredChange> TabJobs::next_deferred(const std::string& tab_id) {
  if (busy(tab_id)) return std::nullopt;
  auto it = backlogs_.find(tab_id);
  if (it == backlogs_.end()) return std::nullopt;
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

void TabJobs::stop(std::string_view reason) {
  stopping_.store(true);
  const daemon_state::ChangeOutcome stopping{daemon_state::ChangeVerdict::kFailed, std::string(reason)};
  for (auto& [id, backlog] : backlogs_) {
    for (const DeferredChange& change : backlog) change.promise.settle(stopping);
  }
  backlogs_.clear();
  for (const auto& [id, promise] : in_flight_) promise.settle(stopping);
}

void TabJobs::end() {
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
