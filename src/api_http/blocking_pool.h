// The pool of blocking worker threads of one listener: grows on demand up to
// a cap, idle workers end after a while. Jobs that wait for a free worker
// queue in submission order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvane::api_http {

// A move-only nullary job.
class PoolJob {
 public:
  PoolJob() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, PoolJob>>>
  PoolJob(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
  void operator()() { impl_->run(); }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl : Base {
    explicit Impl(F&& f) : fn(std::move(f)) {}
    explicit Impl(const F& f) : fn(f) {}
    void run() override { fn(); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

class BlockingPool {
 public:
  // At most `max_threads` workers at a time; an idle worker ends after
  // `idle_timeout`.
  explicit BlockingPool(std::size_t max_threads,
                        std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~BlockingPool();  // shutdown()

  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues the job. After shutdown() the job is destroyed unrun. A job must
  // not throw (a throw is caught and dropped).
  void submit(PoolJob job);

  // Drops queued jobs (destroyed on the calling thread), lets running jobs
  // finish and joins every worker. Idempotent.
  void shutdown();

  // shutdown() has begun: a long job may end early.
  bool stopping() const;

  std::size_t thread_count() const;

 private:
  void worker_loop();
  void reap_finished_locked(std::vector<std::thread>& out);

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<PoolJob> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace quorvane::api_http
