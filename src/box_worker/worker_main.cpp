#include "box_worker/worker_main.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "box_worker/jobs.h"
#include "box_worker/protocol.h"
#include "box_worker/wire.h"
#include "boxes/box_walk.h"
#include "lib/unique_fd.h"

namespace quorvane::box_worker {
namespace {

// The daemon's socket.
constexpr int kControlFd = 0;
// A child's socket to the worker, in the child.
constexpr int kChildFd = 3;
// Ended children are reaped at least this often.
constexpr int kReapEveryMs = 1000;
// Children that wait for work beyond these many are let go.
constexpr std::size_t kMostIdle = 4;
// A child serves at most this many requests, then ends (what its allocator
// keeps goes with it).
constexpr unsigned kRequestsPerChild = 1000;
// What a child says when it is done with a request, and what the worker
// hands a child beside a request's socket.
constexpr char kDone[] = "d";
constexpr char kWork[] = "w";
constexpr char kNotAWorker[] =
    "quorvane-boxes: this program is started by the daemon, with its socket on standard input\n";

// Makes the pages a request's work writes to the child's own before a
// request comes: after a fork each first write to a page copies it, which
// costs little on most machines and much on some virtual ones, and would
// otherwise stand between a request and its answer.
void warm_up() {
  constexpr std::size_t kStackBytes = 256 * 1024;
  volatile char stack[kStackBytes];
  for (std::size_t i = 0; i < kStackBytes; i += 4096) stack[i] = 0;
  (void)stack[0];
  // The allocator keeps what is freed for the next allocations of the
  // same sizes: a record's room, a listing's entries and their texts.
  std::vector<std::string> texts(2 * boxes::kBoxMaxEntries, std::string(48, 'x'));
  std::vector<boxes::BoxEntry> entries(boxes::kBoxMaxEntries);
  std::vector<char> room(2 * kMaxMessageBytes, 1);
}

// A child's life: requests come from the worker one at a time, each served
// to its end; it ends when the worker lets it go, or after its share.
[[noreturn]] void child_main() {
  warm_up();
  for (unsigned served = 0; served < kRequestsPerChild; ++served) {
    Received work;
    if (receive_record(kChildFd, work, true) != Receive::kRecord) break;
    if (work.fd) serve_request(work.fd.get());
    work.fd.reset();
    if (send_record(kChildFd, kDone) != 0) break;
  }
  std::_Exit(0);
}

struct Child {
  lib::UniqueFd socket;  // the worker's end
  bool busy = false;
};

class Worker {
 public:
  // False once the daemon is gone.
  bool turn() {
    std::vector<pollfd> fds{pollfd{kControlFd, POLLIN, 0}};
    std::vector<pid_t> order;
    for (const auto& [pid, c] : children_) {
      fds.push_back(pollfd{c.socket.get(), POLLIN, 0});
      order.push_back(pid);
    }
    const int r = ::poll(fds.data(), fds.size(), kReapEveryMs);
    if (r < 0 && errno != EINTR) return false;
    if (r > 0) {
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents != 0) heard(order[i - 1]);
      }
      if ((fds[0].revents & POLLIN) != 0) {
        Received handed;
        const Receive got = receive_record(kControlFd, handed, false);
        if (got == Receive::kEnded) return false;
        if (got == Receive::kRecord && handed.fd) dispatch(handed.fd.get());
      } else if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
        return false;
      }
    }
    reap();
    // One child always waits, so that a request never waits for a fork.
    if (idle() == 0) start_child();
    return true;
  }

 private:
  std::size_t idle() const {
    std::size_t n = 0;
    for (const auto& [pid, c] : children_) n += c.busy ? 0 : 1;
    return n;
  }

  // A child said it is done, or ended.
  void heard(pid_t pid) {
    auto it = children_.find(pid);
    if (it == children_.end()) return;
    Received word;
    const Receive got = receive_record(it->second.socket.get(), word, false);
    if (got == Receive::kNothingYet) return;
    if (got == Receive::kEnded || idle() >= kMostIdle) {
      children_.erase(it);  // its socket closes: it ends
      return;
    }
    it->second.busy = false;
  }

  void dispatch(int request) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      pid_t chosen = 0;
      for (auto& [pid, c] : children_) {
        if (!c.busy) {
          chosen = pid;
          break;
        }
      }
      if (chosen == 0) chosen = start_child();
      if (chosen == 0) return;  // no process to be had: the request ends unanswered
      Child& c = children_[chosen];
      if (send_record(c.socket.get(), kWork, request, false) == 0) {
        c.busy = true;
        return;
      }
      children_.erase(chosen);
    }
  }

  pid_t start_child() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return 0;
    lib::UniqueFd ours(ends[0]);
    lib::UniqueFd theirs(ends[1]);
    const pid_t pid = ::fork();
    if (pid < 0) return 0;
    if (pid == 0) {
      // It holds its own socket and its standard output and error
      // (/dev/null), nothing else: not the daemon's socket, not another
      // child's.
      if (::dup2(theirs.get(), kChildFd) < 0) std::_Exit(1);
      ::close(kControlFd);
      ::syscall(SYS_close_range, kChildFd + 1, ~0U, 0);
      child_main();
    }
    children_[pid] = Child{std::move(ours), false};
    return pid;
  }

  void reap() {
    int status = 0;
    pid_t ended;
    while ((ended = ::waitpid(-1, &status, WNOHANG)) > 0) children_.erase(ended);
  }

  std::map<pid_t, Child> children_;
};

}  // namespace

int worker_main() {
  // Named as the worker whatever the path it was loaded by (a sealed
  // file's is a number); its children keep the name.
  (void)::prctl(PR_SET_NAME, kWorkerName, 0, 0, 0);
  struct stat st{};
  if (::fstat(kControlFd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    (void)!::write(2, kNotAWorker, sizeof kNotAWorker - 1);
    return kRefusedStatus;
  }
  // The daemon waits for this first process only: the worker goes on in a
  // child, in a session of its own (no terminal's signal reaches it).
  const pid_t worker = ::fork();
  if (worker < 0) return 1;
  if (worker > 0) std::_Exit(0);
  (void)::setsid();
  // Writes to a daemon that is gone fail with EPIPE instead.
  ::signal(SIGPIPE, SIG_IGN);
  Worker w;
  while (w.turn()) {
  }
  return 0;
}

}  // namespace quorvane::box_worker
