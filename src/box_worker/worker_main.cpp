#include "box_worker/worker_main.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "box_worker/jobs.h"
#include "box_worker/protocol.h"
#include "box_worker/wire.h"

namespace quorvane::box_worker {
namespace {

// The daemon's socket.
constexpr int kControlFd = 0;
// Ended children are reaped at least this often.
constexpr int kReapEveryMs = 1000;
constexpr char kNotAWorker[] =
    "quorvane-boxes: this program is started by the daemon, with its socket on standard input\n";

void reap_children() {
  int status = 0;
  while (::waitpid(-1, &status, WNOHANG) > 0) {
  }
}

}  // namespace

bool is_worker_run(int argc, char** argv) {
  return argc >= 1 && argv[0] != nullptr && std::strcmp(argv[0], kWorkerName) == 0;
}

int worker_main() {
  struct stat st{};
  if (::fstat(kControlFd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    (void)!::write(2, kNotAWorker, sizeof kNotAWorker - 1);
    return 2;
  }
  // The daemon waits for this first process only: the worker goes on in a
  // child, in a session of its own (no terminal's signal reaches it).
  const pid_t worker = ::fork();
  if (worker < 0) return 1;
  if (worker > 0) std::_Exit(0);
  (void)::setsid();
  (void)::prctl(PR_SET_NAME, kWorkerName, 0, 0, 0);
  // Writes to a daemon that is gone fail with EPIPE instead.
  ::signal(SIGPIPE, SIG_IGN);

  for (;;) {
    reap_children();
    pollfd p{kControlFd, POLLIN, 0};
    const int r = ::poll(&p, 1, kReapEveryMs);
    if (r < 0 && errno != EINTR) return 1;
    if (r <= 0) continue;
    Received handed;
    const Receive got = receive_record(kControlFd, handed, false);
    if (got == Receive::kNothingYet) continue;
    if (got == Receive::kEnded) return 0;  // the daemon is gone
    if (!handed.fd) continue;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(kControlFd);
      serve_request(handed.fd.get());
      std::_Exit(0);
    }
    // A request that no child could take ends unanswered: the daemon sees
    // its socket close.
  }
}

}  // namespace quorvane::box_worker
