/*
 * Runs queued jobs on worker threads that submit creates on demand, up to max_threads. A worker
 * that finds the queue empty waits idle_timeout, then records its id in finished_ and returns.
 * Finished threads are joined outside the mutex, either by the next submit or by shutdown.
 * Shutdown takes the queue and all threads under the lock, wakes every worker and joins them.
 */
#include "api_http/blocking_pool.h"

#include <algorithm>

namespace quorvane::api_http {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(std::max<std::size_t>(1, max_threads)), idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::reap_finished_locked(std::vector<std::thread>& out) {
  if (finished_.empty()) return;
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (std::find(finished_.begin(), finished_.end(), it->get_id()) != finished_.end()) {
      out.push_back(std::move(*it));
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  finished_.clear();
}

void BlockingPool::submit(PoolJob job) {
  std::vector<std::thread> done;
  {
    std::unique_lock lock(mutex_);
    if (stopping_) {
      lock.unlock();
      return;  // job destroyed unrun
    }
    queue_.push_back(std::move(job));
    reap_finished_locked(done);
    // A new thread starts only when idle workers are fewer than queued jobs and the cap allows:
    // with 1 idle worker and 2 queued jobs one is spawned; otherwise an existing worker is woken.
    if (idle_ >= queue_.size() || live_ >= max_threads_) {
      cv_.notify_one();
    } else {
      ++live_;
      threads_.emplace_back([this] { worker_loop(); });
    }
  }
  for (auto& t : done) t.join();
}

void BlockingPool::worker_loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (!queue_.empty() && !stopping_) {
      PoolJob job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // A job reports its own failures; nothing may escape the thread.
      }
      // Destroys the job's captures before the lock is retaken, so their destructors never run
      // under the mutex.
      job = PoolJob();
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woke = cv_.wait_for(lock, idle_timeout_, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!woke) break;
  }
  --live_;
  finished_.push_back(std::this_thread::get_id());
}

void BlockingPool::shutdown() {
  std::deque<PoolJob> dropped;
  std::vector<std::thread> all;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    all.swap(threads_);
    finished_.clear();
  }
  cv_.notify_all();
  dropped.clear();
  for (auto& t : all) t.join();
}

bool BlockingPool::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return live_;
}

}  // namespace quorvane::api_http
