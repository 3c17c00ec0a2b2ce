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

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "box_worker/jobs.h"
#include "box_worker/protocol.h"
#include "box_worker/wire.h"
#include "boxes/box_walk.h"
#include "lib/descriptor_limit.h"
#include "lib/unique_fd.h"

namespace quorvane::box_worker {
namespace {

// The daemon's socket.
constexpr int kControlFd = 0;
// A child's socket to the worker, in the child.
constexpr int kChildFd = 3;
// Ended children are reaped at least this often.
constexpr int kReapEveryMs = 1000;
// Children kept ready beyond the requests waiting for one (forked ahead, so
// that a request seldom waits for a fork).
constexpr std::size_t kSpareChildren = 4;
// Children that wait for work beyond these many are let go while no
// request waits.
constexpr std::size_t kMostIdle = 8;
// The worker never has more children than this, nor more than half the
// descriptors it may open (each child holds one, and so does each waiting
// request); beyond it requests wait for one to be free.
constexpr std::size_t kMostChildren = 1024;
// Descriptors kept beyond children and waiting requests.
constexpr std::uint64_t kSpareDescriptors = 64;

std::size_t most_children() {
  const std::uint64_t limit = lib::descriptor_limit();
  const std::uint64_t room = limit > kSpareDescriptors ? (limit - kSpareDescriptors) / 2 : 1;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(room, 1, kMostChildren));
}
// A child serves at most this many requests, then ends (what its allocator
// keeps goes with it).
constexpr unsigned kRequestsPerChild = 1000;
// What a child says when it is free for a request (once it is ready, and
// after each request), and what the worker hands a child beside a
// request's socket.
constexpr char kFree[] = "f";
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
    if (send_record(kChildFd, kFree) != 0) break;
    Received work;
    if (receive_record(kChildFd, work, true) != Receive::kRecord) break;
    if (work.fd) serve_request(work.fd.get());
  }
  std::_Exit(0);
}

struct Child {
  lib::UniqueFd socket;  // the worker's end
  enum class State { kStarting, kFree, kBusy } state = State::kStarting;
};

// Requests wait in the worker for the first child that is free, whether one
// that ended its last request or one just started; a burst forks at once as
// many children as requests wait, so it waits on their work, not on forks
// one after another.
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
      // Requests first: a child that is free is kept for them.
      if ((fds[0].revents & POLLIN) != 0) {
        if (!take_requests()) return false;
      } else if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
        return false;
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents != 0) heard(order[i - 1]);
      }
    }
    reap();
    hand_out();
    grow();
    return true;
  }

 private:
  const std::size_t most_children_ = most_children();

  std::size_t count(Child::State state) const {
    std::size_t n = 0;
    for (const auto& [pid, c] : children_) n += c.state == state ? 1 : 0;
    return n;
  }

  // Every request the daemon handed over so far joins the queue; false once
  // the daemon is gone.
  bool take_requests() {
    for (;;) {
      Received handed;
      const Receive got = receive_record(kControlFd, handed, false);
      if (got == Receive::kEnded) return false;
      if (got == Receive::kNothingYet) return true;
      if (handed.fd) waiting_.push_back(std::move(handed.fd));
    }
  }

  // A child said it is free, or ended.
  void heard(pid_t pid) {
    auto it = children_.find(pid);
    if (it == children_.end()) return;
    Received word;
    const Receive got = receive_record(it->second.socket.get(), word, false);
    if (got == Receive::kNothingYet) return;
    if (got == Receive::kEnded || (waiting_.empty() && count(Child::State::kFree) >= kMostIdle)) {
      children_.erase(it);  // its socket closes: it ends
      return;
    }
    it->second.state = Child::State::kFree;
  }

  // Waiting requests go to free children, the longest waiting first.
  void hand_out() {
    auto it = children_.begin();
    while (!waiting_.empty() && it != children_.end()) {
      if (it->second.state != Child::State::kFree) {
        ++it;
        continue;
      }
      if (send_record(it->second.socket.get(), kWork, waiting_.front().get(), false) != 0) {
        it = children_.erase(it);  // gone: the request waits for another
        continue;
      }
      it->second.state = Child::State::kBusy;
      waiting_.pop_front();
      ++it;
    }
  }

  // Starts children until every waiting request has one coming and a few
  // more are ready ahead, within the cap. No process to be had: the
  // requests wait for a child to be free.
  void grow() {
    std::size_t coming = count(Child::State::kFree) + count(Child::State::kStarting);
    while (coming < waiting_.size() + kSpareChildren && children_.size() < most_children_) {
      if (!start_child()) return;
      ++coming;
    }
  }

  bool start_child() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return false;
    lib::UniqueFd ours(ends[0]);
    lib::UniqueFd theirs(ends[1]);
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      // It holds its own socket and its standard output and error
      // (/dev/null), nothing else: not the daemon's socket, not another
      // child's, not a waiting request.
      if (::dup2(theirs.get(), kChildFd) < 0) std::_Exit(1);
      ::close(kControlFd);
      ::syscall(SYS_close_range, kChildFd + 1, ~0U, 0);
      child_main();
    }
    children_[pid] = Child{std::move(ours), Child::State::kStarting};
    return true;
  }

  void reap() {
    int status = 0;
    pid_t ended;
    while ((ended = ::waitpid(-1, &status, WNOHANG)) > 0) children_.erase(ended);
  }

  std::map<pid_t, Child> children_;
  // Requests (their sockets) waiting for a free child.
  std::deque<lib::UniqueFd> waiting_;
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
  // It was started with the limit the daemon's programs get; its children
  // and the requests waiting for them want the hard one. Refused: the
  // children are fewer.
  (void)lib::raise_descriptor_limit();
  Worker w;
  while (w.turn()) {
  }
  return 0;
}

}  // namespace quorvane::box_worker
