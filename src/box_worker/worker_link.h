// The daemon's link to its worker: one long-lived process (the daemon's own
// executable in its worker role, worker_main.h) that holds nothing of the
// daemon's but one end of a socket, on which the daemon hands it the far
// end of each request's socket pair. The worker never touches a folder
// itself (its children do), so a hand-over never waits on one; a worker that
// is gone is started again at the next hand-over.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "lib/result.h"
#include "lib/unique_fd.h"

namespace quorvane::box_worker {

// The daemon's own executable, whatever became of its file since it started.
inline constexpr char kOwnExecutable[] = "/proc/self/exe";

// A hand-over waits this long at most for room on the worker's socket.
inline constexpr std::chrono::milliseconds kHandOverBound{1000};

// Starts the worker: `program` with argv[0] kWorkerName, a cleared
// environment, and the worker's end of a new socket pair as its standard
// input (its standard output and error are /dev/null); returns the
// daemon's end (close-on-exec). The first process only starts the worker
// and leaves at once, and only it is waited for: the worker is an orphan
// that whoever adopts orphans reaps.
lib::Result<lib::UniqueFd> start_worker_process(const std::string& program = kOwnExecutable);

class WorkerLink {
 public:
  // Seam: how a worker is started; its result is the daemon's end of the
  // worker's socket.
  using Start = std::function<lib::Result<lib::UniqueFd>()>;
  explicit WorkerLink(Start start);
  WorkerLink(const WorkerLink&) = delete;
  WorkerLink& operator=(const WorkerLink&) = delete;

  // Hands `request_end` (the descriptor stays the caller's; the worker gets
  // its own copy) to the worker, starting one first when there is none or
  // the last one is gone. Fails when no worker can be started or takes it
  // within kHandOverBound.
  lib::Status hand(int request_end);

 private:
  Start start_;
  std::mutex mu_;
  lib::UniqueFd control_;  // the running worker's socket; empty: none yet
};

}  // namespace quorvane::box_worker
