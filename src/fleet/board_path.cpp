/*
 * Keeps a process-wide replacement for the blackboard path in a heap slot guarded by a
 * reader-writer lock: readers share the lock and copy the optional path out, the setter holds it
 * exclusively. blackboard_path prefers the replacement and otherwise rebuilds the default on each
 * call.
 */
#include <mutex>
#include <shared_mutex>

#include "fleet/board.h"
#include "fleet/board_internal.h"
#include "lib/paths.h"

namespace quorvane::fleet {

namespace {

struct PathOverride {
  std::shared_mutex mu;
  std::optional<std::filesystem::path> path;
};

// Never destroyed: threads may ask for the path while the process exits.
PathOverride& path_override() {
  static auto* slot = new PathOverride;
  return *slot;
}

}  // namespace

std::optional<std::filesystem::path> blackboard_path_override() {
  PathOverride& o = path_override();
  std::shared_lock lock(o.mu);
  // Returned by value, so the caller holds nothing inside the slot once the lock is released.
  return o.path;
}

void set_blackboard_path_override(std::optional<std::filesystem::path> path) {
  PathOverride& o = path_override();
  std::unique_lock lock(o.mu);
  o.path = std::move(path);
}

std::filesystem::path blackboard_path() {
  if (auto p = blackboard_path_override()) return *p;
  return lib::state_dir() / lib::kProductDirName / kBoardFileName;
}

}  // namespace quorvane::fleet
