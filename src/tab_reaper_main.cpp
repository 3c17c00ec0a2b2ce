// quorvane-tab-reaper: the small process between the daemon and one tab's
// program. It adopts every orphan below it (child subreaper), so whatever the
// tab's programs do (a new session, a double fork, a new process title) they
// stay in its subtree, which is how the daemon finds them; it reaps them when
// they end, so none is left a zombie; and it tells the daemon when the
// program has started and when it has ended, with its wait status
// (lib/reaper_reports.h). It outlives the daemon as long as anything lives
// below it, so what a tab left running is still found after a restart.
//
//   quorvane-tab-reaper <program path> <argv0> [argument ...]
//
// Descriptors 0, 1 and 2 are the tab's terminal, nobody's controlling
// terminal yet; descriptor 3 is the report pipe. The environment is the
// program's. Started in a session of its own (the daemon's spawner did
// setsid), so no terminal's signals reach it.
//
// Kept to plain system calls and linked statically: one runs per tab, and
// what it costs in memory is what the kernel needs for a tiny process.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/reaper_reports.h"

extern char** environ;

namespace {

using quorvane::lib::kReaperReportFd;
using quorvane::lib::ReaperEvent;
using quorvane::lib::ReaperReport;

void report(ReaperEvent event, int value) {
  const ReaperReport r{event, value};
  while (::write(kReaperReportFd, &r, sizeof r) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void not_started(int err) {
  report(ReaperEvent::not_started, err);
  ::_exit(127);
}

// Set by the program's side of the start when it cannot run the program;
// read once the reaper resumes (the two share memory until the exec).
volatile int start_err = 0;

// The program's side of the start: it leads a session of its own with the
// terminal as its controlling terminal.
[[noreturn]] void run_program(char** argv) {
  if (::setsid() >= 0 && ::ioctl(0, TIOCSCTTY, 0) == 0) {
    ::signal(SIGPIPE, SIG_DFL);  // the disposition table is its own
    ::execve(argv[1], argv + 2, environ);
  }
  start_err = errno;
  ::_exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 127;
  // After a daemon restart nobody reads the reports any more.
  ::signal(SIGPIPE, SIG_IGN);
  ::fcntl(kReaperReportFd, F_SETFD, FD_CLOEXEC);  // never the program's
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) not_started(errno);
  // The reaper resumes once the program has been loaded (or has failed):
  // nothing of its memory is copied.
  const pid_t program = ::vfork();
  if (program == 0) run_program(argv);
  if (program < 0) not_started(errno);
  if (start_err != 0) {
    while (::waitpid(program, nullptr, 0) < 0 && errno == EINTR) {
    }
    not_started(start_err);
  }
  report(ReaperEvent::started, program);

  // The terminal and the directory are the program's: holding neither, the
  // reaper keeps no terminal open and no file system busy.
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
  }
  (void)!::chdir("/");

  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, __WALL);
    if (ended == program) {
      report(ReaperEvent::exited, status);
    } else if (ended < 0 && errno != EINTR) {
      break;  // ECHILD: nothing is left below
    }
  }
  return 0;
}
