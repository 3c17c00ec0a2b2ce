// `wait`: blocks until named tasks of the board have finished, reading and
// folding the board afresh every 500 ms; the verdict is the exit code.
#pragma once

#include <string>
#include <vector>

#include "fleet/tasks.h"

namespace quorvane::cli::await_task {

inline constexpr std::string_view kDoneLine = "done: {}\n";
inline constexpr std::string_view kFailedLine = "failed: {}\n";
inline constexpr std::string_view kUnknownLine = "wait: no such task: {}\n";
inline constexpr std::string_view kRunningLine = "still running: {}\n";

struct WaitOutcome {
  enum class Kind { kDone, kFailed, kUnknown, kRunning };
  Kind kind = Kind::kRunning;
  std::vector<std::string> ids;  // empty for kRunning
};

// Unknown ids first, then failures, then done (all of them, or one with
// `any`); otherwise running.
WaitOutcome evaluate_wait(const std::vector<fleet::Task>& tasks, const std::vector<std::string>& ids, bool any);

// 0 done, 1 failed, 3 running, 4 unknown.
int wait_exit_code(WaitOutcome::Kind kind);

}  // namespace quorvane::cli::await_task
