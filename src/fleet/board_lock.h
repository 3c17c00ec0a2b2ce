// The one lock of every writer of the board, across processes: an advisory
// exclusive flock on the sidecar "<board>.lock" (blackboard.jsonl.lock).
// Appends, merges, compaction and the creation of the origin file hold it;
// readers never take it. flock locks of separate opens exclude each other
// within one process too, so the daemon's request threads are serialised by
// the same lock.
#pragma once

#include <filesystem>
#include <string_view>

#include "lib/unique_fd.h"

namespace quorvane::fleet {

inline constexpr std::string_view kBoardLockSuffix = ".lock";

class BoardLock {
 public:
  // Creates the board's directory and the lock file when missing and waits
  // for the lock. When either cannot be done the object holds nothing
  // (held() is false) and the caller goes on unguarded: the board operation
  // itself then reports the real problem.
  explicit BoardLock(const std::filesystem::path& board);
  ~BoardLock();
  BoardLock(const BoardLock&) = delete;
  BoardLock& operator=(const BoardLock&) = delete;

  bool held() const { return fd_.valid(); }

 private:
  lib::UniqueFd fd_;
};

std::filesystem::path board_lock_path(const std::filesystem::path& board);

}  // namespace quorvane::fleet
