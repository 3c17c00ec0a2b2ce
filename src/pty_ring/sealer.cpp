#include "pty_ring/sealer.h"

#include <pthread.h>

#include <chrono>
#include <exception>
#include <string_view>
#include <thread>

#include "lib/log.h"
#include "lib/memory_return.h"
#include "lib/zlib_util.h"

namespace quorvane::pty_ring {
namespace {

constexpr char kThreadName[] = "qv-sealer";
constexpr std::string_view kLogTarget = "quorvane::pty_ring";
// How long a sealer thread that ran out of work keeps looking for more
// before it sleeps: longer than the gap between the blocks of a fast writer
// (one every few hundred microseconds), short against anything a reader or
// a drain would notice.
constexpr std::chrono::microseconds kLinger{300};
constexpr char kNoThreadFormat[] = "sealer: no background thread, blocks are compressed by their writers: {}";

// Two threads keep up with one fast writer on text and share the load of
// several; a small machine gets one, as the writers need the cores too.
std::size_t sealer_thread_count() {
  const unsigned hw = std::thread::hardware_concurrency();
  return hw >= 4 ? 2 : 1;
}

// Claims a queued job: true when this thread is now the one to compress it.
bool claim(SealJob& job) {
  int expected = SealJob::kQueued;
  return job.state.compare_exchange_strong(expected, SealJob::kRunning, std::memory_order_acq_rel);
}

void compress_claimed(SealJob& job) {
  compress_block(job.raw.data(), job.compressed);
  job.state.store(SealJob::kDone, std::memory_order_release);
}

// Memory of finished jobs, kept for the next ones. Never destroyed: the last
// reference to a job may be dropped by a detached sealer thread at exit.
class JobMemory {
 public:
  static JobMemory& instance() {
    static JobMemory* const memory = new JobMemory();
    return *memory;
  }

  void* take(std::size_t bytes) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (bytes == block_bytes_ && !spare_.empty()) {
        void* p = spare_.back();
        spare_.pop_back();
        return p;
      }
    }
    return ::operator new(bytes);
  }

  void give(void* p, std::size_t bytes) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (block_bytes_ == 0) block_bytes_ = bytes;
      if (bytes == block_bytes_ && spare_.size() < kMaxSpare) {
        spare_.push_back(p);
        return;
      }
    }
    ::operator delete(p);
  }

 private:
  JobMemory() { spare_.reserve(kMaxSpare); }

  // Enough for one busy store's jobs in flight, little when idle (1 MiB).
  static constexpr std::size_t kMaxSpare = 8;

  std::mutex mu_;
  std::size_t block_bytes_ = 0;  // every job (with its shared count) has this size
  std::vector<void*> spare_;
};

template <class T>
struct JobAllocator {
  using value_type = T;
  JobAllocator() = default;
  template <class U>
  JobAllocator(const JobAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) { return static_cast<T*>(JobMemory::instance().take(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { JobMemory::instance().give(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const JobAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace

SealJobPtr make_seal_job() { return std::allocate_shared<SealJob>(JobAllocator<SealJob>()); }

void compress_block(const std::uint8_t* block, std::vector<std::uint8_t>& compressed) {
  // A compressor error leaves the bytes empty; the chunk still counts its raw
  // length so offsets stay right.
  if (!lib::raw_deflate(lib::ByteSpan(block, kSealBlock), kSealLevel, compressed).ok()) compressed.clear();
}

void finish_job(SealJob& job) {
  if (claim(job)) {
    compress_claimed(job);
    return;
  }
  if (job.state.load(std::memory_order_acquire) == SealJob::kRunning) Sealer::instance().wait_running(job);
}

void withdraw_job(SealJob& job) {
  int expected = SealJob::kQueued;
  (void)job.state.compare_exchange_strong(expected, SealJob::kWithdrawn, std::memory_order_acq_rel);
}

Sealer& Sealer::instance() {
  // Never destroyed: detached threads use it until the process ends.
  static Sealer* const sealer = new Sealer();
  return *sealer;
}

bool Sealer::start_threads_locked() {
  if (started_) return threads_ > 0;
  started_ = true;
  const std::size_t want = sealer_thread_count();
  for (std::size_t i = 0; i < want; ++i) {
    try {
      std::thread t([this] { run_thread(); });
      ::pthread_setname_np(t.native_handle(), kThreadName);
      t.detach();
      ++threads_;
    } catch (const std::exception& e) {
      // The stores keep compressing on their writers' threads (all of them
      // when not one sealer thread runs).
      QV_WARN(kLogTarget, kNoThreadFormat, e.what());
      break;
    }
  }
  return threads_ > 0;
}

bool Sealer::submit(SealJobPtr job) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (queue_.size() + running_ >= overall_limit_) return false;
    if (!start_threads_locked()) return false;
    queue_.push_back(std::move(job));
    // A lingering thread looks at the queue again shortly: no wake-up call
    // (a system call on the writer's thread) while it can take this job.
    wake = queue_.size() > lingering_;
  }
  if (wake) work_cv_.notify_one();
  return true;
}

void Sealer::run_thread() {
  // memory_released calls up to this thread's last hand-back of free pages.
  std::uint64_t returned_at = 0;
  for (;;) {
    SealJobPtr job;
    {
      std::unique_lock<std::mutex> g(mu_);
      const auto ready = [&] { return !paused_ && !queue_.empty(); };
      if (!ready()) {
        // A writer streaming output hands over its next block soon after
        // the last: wait a moment for it before sleeping until woken.
        ++lingering_;
        (void)linger_cv_.wait_for(g, kLinger, ready);
        --lingering_;
      }
      while (!ready()) {
        if (releases_ == returned_at) {
          work_cv_.wait(g, [&] { return ready() || releases_ != returned_at; });
          continue;
        }
        if (work_cv_.wait_for(g, kReturnAfter, ready)) break;
        returned_at = releases_;
        g.unlock();
        lib::return_free_pages();
        g.lock();
      }
      job = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    const bool mine = claim(*job);
    if (mine) compress_claimed(*job);
    // The store may already have let go of the job: then this is the last
    // reference and the block is freed here.
    job.reset();
    {
      std::lock_guard<std::mutex> g(mu_);
      --running_;
      if (mine) {
        ++counts_.compressed;
      } else {
        ++counts_.skipped;
      }
    }
    done_cv_.notify_all();
  }
}

void Sealer::memory_released() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (threads_ == 0) return;
    ++releases_;
  }
  work_cv_.notify_all();
}

void Sealer::wait_running(const SealJob& job) {
  std::unique_lock<std::mutex> g(mu_);
  done_cv_.wait(g, [&] { return job.state.load(std::memory_order_acquire) != SealJob::kRunning; });
}

void Sealer::set_limits_for_test(std::size_t per_store, std::size_t overall) {
  per_store_limit_.store(per_store, std::memory_order_relaxed);
  std::lock_guard<std::mutex> g(mu_);
  overall_limit_ = overall;
}

void Sealer::pause_for_test(bool paused) {
  {
    std::lock_guard<std::mutex> g(mu_);
    paused_ = paused;
  }
  work_cv_.notify_all();
}

void Sealer::wait_idle_for_test() {
  std::unique_lock<std::mutex> g(mu_);
  done_cv_.wait(g, [&] { return running_ == 0 && (paused_ || queue_.empty()); });
}

SealerCounts Sealer::counts_for_test() {
  std::lock_guard<std::mutex> g(mu_);
  return counts_;
}

}  // namespace quorvane::pty_ring
