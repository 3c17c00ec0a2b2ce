// The daemon's link to its worker: one long-lived process (the folder
// worker program, worker_main.h, started from the path load.h found) that
// holds nothing of the daemon's but one end of a socket, on which the
// daemon hands it the far end of each request's socket pair. The worker
// never touches a folder itself (its children do), so a hand-over never
// waits on one; a worker that is gone is started again at the next
// hand-over.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "lib/result.h"
#include "lib/unique_fd.h"

namespace quorvane::box_worker {

// A hand-over waits this long at most for room on the worker's socket.
inline constexpr std::chrono::milliseconds kHandOverBound{1000};

// Starts the worker: `program` (the worker program, image.h) with argv[0]
// kProgramName, a cleared environment, and the worker's end of a new socket
// pair as its standard input (its standard output and error are /dev/null);
// returns the daemon's end (close-on-exec). The first process only starts
// the worker and leaves at once, and only it is waited for: the worker is
// an orphan that whoever adopts orphans reaps. Fails when that first
// process did not leave as it does once the worker runs.
lib::Result<lib::UniqueFd> start_worker_process(const std::string& program);

class WorkerLink {
 public:
  // Seam: how a worker is started; its result is the daemon's end of the
  // worker's socket. Empty: no worker can be had here (no program to run).
  using Start = std::function<lib::Result<lib::UniqueFd>()>;
  explicit WorkerLink(Start start);
  WorkerLink(const WorkerLink&) = delete;
  WorkerLink& operator=(const WorkerLink&) = delete;

  // What a hand-over came to.
  struct HandOver {
    enum class Outcome {
      kHanded,
      kBusy,      // the worker took no request within kHandOverBound: it is behind
      kNoWorker,  // none could be started, or it was gone again at once
    };
    Outcome outcome = Outcome::kHanded;
    std::string why;  // what failed, when not handed
  };
  // Hands `request_end` (the descriptor stays the caller's; the worker gets
  // its own copy) to the worker, starting one first when there is none or
  // the last one is gone.
  HandOver hand(int request_end);

  // Whether a worker can be had at all.
  bool can_start() const { return static_cast<bool>(start_); }

 private:
  Start start_;
  std::mutex mu_;
  lib::UniqueFd control_;  // the running worker's socket; empty: none yet
};

}  // namespace quorvane::box_worker
