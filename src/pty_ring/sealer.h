// The background sealer: a small pool of threads, shared by every output
// store and started on first use, that compresses full 128 KiB blocks so the
// thread pushing output does not. A job owns its block (a page of a store's
// tail, handed over whole once full); the store and the sealer each hold a
// reference, so either may let go first.
//
// A job is compressed exactly once, by whoever claims it first: a sealer
// thread, or the store itself when it must have the result now (a drain).
// A store that drops a block before it was claimed withdraws the job, and the
// sealer skips it. The sealer never touches a store.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvane::pty_ring {

// Size of one sealed block.
inline constexpr std::uint32_t kSealBlock = 131'072;
// Compression level of sealed blocks.
inline constexpr int kSealLevel = 1;

struct SealJob {
  enum State : int { kQueued, kRunning, kDone, kWithdrawn };

  // The block's bytes are left for the store to fill: no zeroing of 128 KiB.
  SealJob() {}  // NOLINT(modernize-use-equals-default)

  std::atomic<int> state{kQueued};
  // Absolute offset of the block's first byte in its store.
  std::uint64_t start = 0;
  // Raw deflate of `raw`, empty after a compressor error. Written only by the
  // thread that claimed the job, before it publishes kDone.
  std::vector<std::uint8_t> compressed;
  // Filled before the job is handed over; never changed afterwards.
  std::array<std::uint8_t, kSealBlock> raw;
};

using SealJobPtr = std::shared_ptr<SealJob>;

// A fresh job, its block not yet filled (a store's tail fills it as a page).
// The memory of finished jobs is kept for a few more (a newly mapped 128 KiB
// block costs the writer page faults).
SealJobPtr make_seal_job();

// Compresses the block into `compressed` (left empty on a compressor error).
void compress_block(const std::uint8_t* block, std::vector<std::uint8_t>& compressed);

// Claims the job if nobody has yet and compresses it on this thread; else
// waits until the claimer is done. A withdrawn job is left alone.
void finish_job(SealJob& job);

// Takes the job back if no thread has claimed it yet.
void withdraw_job(SealJob& job);

// Counters for tests: jobs compressed by a sealer thread, and jobs it found
// already claimed or withdrawn and skipped.
struct SealerCounts {
  std::uint64_t compressed = 0;
  std::uint64_t skipped = 0;
};

class Sealer {
 public:
  static constexpr std::size_t kDefaultPerStore = 4;
  static constexpr std::size_t kDefaultOverall = 16;
  // How long a sealer thread waits without work, after compressed output
  // was freed, before it hands its free pages back: frees that come
  // together (a burst's end, several stores let go at once) are handed back
  // once, and a thread with work goes on with it instead.
  static constexpr std::chrono::milliseconds kReturnAfter{1000};

  // The process's one sealer. It lives until the process ends (its threads
  // are detached and never touch anything destroyed at exit).
  static Sealer& instance();

  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;

  // How many jobs one store may have outstanding before it compresses on
  // its own thread again.
  std::size_t per_store_limit() const { return per_store_limit_.load(std::memory_order_relaxed); }

  // Hands a job to the sealer threads (starting them the first time). False,
  // keeping nothing, when too many jobs are outstanding overall or no thread
  // could be started: the caller compresses the block itself.
  bool submit(SealJobPtr job);

  // Blocks until `job` leaves kRunning.
  void wait_running(const SealJob& job);

  // Compressed output was freed (a store dropped sealed chunks, or was
  // dropped itself). The compressed bytes were allocated by the sealer
  // threads, and a thread takes in what others free only when it allocates
  // again: so each sealer thread, once it has had no work for a moment
  // (kReturnAfter), hands its free pages back to the system. Cheap; any thread.
  void memory_released();

  // Test seams. Limits: outstanding jobs per store and overall (0 makes
  // every seal inline). A paused sealer takes no new job; a store's drain
  // then compresses its own blocks.
  void set_limits_for_test(std::size_t per_store, std::size_t overall);
  void pause_for_test(bool paused);
  // Waits until no job is queued or being compressed by a sealer thread
  // (a paused sealer counts as idle once its running jobs are done).
  void wait_idle_for_test();
  SealerCounts counts_for_test();

 private:
  Sealer() = default;
  void run_thread();
  bool start_threads_locked();

  std::atomic<std::size_t> per_store_limit_{kDefaultPerStore};
  std::mutex mu_;
  std::condition_variable work_cv_;
  // Never notified: a thread waits on it only for a moment, with a timeout.
  std::condition_variable linger_cv_;
  std::condition_variable done_cv_;
  // Everything below under mu_.
  std::deque<SealJobPtr> queue_;
  std::size_t overall_limit_ = kDefaultOverall;
  std::size_t running_ = 0;  // jobs popped by a thread and not yet finished
  std::size_t lingering_ = 0;  // threads out of work, looking again shortly
  std::size_t threads_ = 0;
  // Counts memory_released calls; each thread remembers the count at its
  // last hand-back.
  std::uint64_t releases_ = 0;
  bool started_ = false;
  bool paused_ = false;
  SealerCounts counts_;
};

// One store's outstanding jobs, oldest block first. Letting go of a job (or
// of the whole list, when the store is dropped or overwritten) withdraws it
// so the sealer does not compress a block nobody will read.
class PendingSeals {
 public:
  PendingSeals() = default;
  ~PendingSeals() { withdraw_all(); }
  PendingSeals(PendingSeals&& other) noexcept : jobs_(std::move(other.jobs_)) { other.jobs_.clear(); }
  PendingSeals& operator=(PendingSeals&& other) noexcept {
    if (this != &other) {
      withdraw_all();
      jobs_ = std::move(other.jobs_);
      other.jobs_.clear();
    }
    return *this;
  }

  std::vector<SealJobPtr>& jobs() { return jobs_; }
  const std::vector<SealJobPtr>& jobs() const { return jobs_; }
  void withdraw_all() {
    for (const SealJobPtr& job : jobs_) withdraw_job(*job);
    jobs_.clear();
  }

 private:
  std::vector<SealJobPtr> jobs_;
};

}  // namespace quorvane::pty_ring
