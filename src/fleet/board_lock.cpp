/*
 * Takes the board's cross-process writer lock with flock on a sidecar file beside the board,
 * opened anew by each BoardLock. A failure to open or lock logs a warning and leaves the object
 * holding nothing. The destructor unlocks only a lock that was taken.
 */
#include "fleet/board_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "lib/log.h"
#include "lib/paths.h"
#include "lib/sys_error.h"

namespace quorvane::fleet {

namespace {
constexpr std::string_view kLogTarget = "quorvane::fleet::board";
}

std::filesystem::path board_lock_path(const std::filesystem::path& board) {
  std::filesystem::path p = board;
  p += kBoardLockSuffix;
  return p;
}

BoardLock::BoardLock(const std::filesystem::path& board) {
  if (lib::path_has_nul(board)) return;
  (void)lib::create_dirs(board.parent_path());
  const std::filesystem::path path = board_lock_path(board);
  lib::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) {
    QV_WARN(kLogTarget, "board: cannot open the lock file {}: {}", path.string(), lib::os_error_text(errno));
    return;
  }
  for (;;) {
    // Blocks until the lock is exclusive; EINTR retries, and any other error gives up unlocked.
    if (::flock(fd.get(), LOCK_EX) == 0) break;
    if (errno == EINTR) continue;
    QV_WARN(kLogTarget, "board: cannot lock {}: {}", path.string(), lib::os_error_text(errno));
    return;
  }
  fd_ = std::move(fd);
}

BoardLock::~BoardLock() {
  if (fd_) ::flock(fd_.get(), LOCK_UN);
}

}  // namespace quorvane::fleet
