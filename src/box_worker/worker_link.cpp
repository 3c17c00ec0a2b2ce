#include "box_worker/worker_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "box_worker/image.h"
#include "box_worker/wire.h"
#include "lib/log.h"
#include "lib/process.h"

namespace quorvane::box_worker {
namespace {

constexpr std::string_view kLogTarget = "quorvane::box_worker";
// What a hand-over record says: nothing; the descriptor beside it is all.
constexpr char kHandOver[] = "h";

}  // namespace

lib::Result<lib::UniqueFd> start_worker_process(const std::string& program) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return lib::make_error(std::string("socket: ") + std::strerror(errno));
  }
  lib::UniqueFd ours(ends[0]);
  lib::UniqueFd theirs(ends[1]);
  lib::SpawnRequest req;
  req.program = program;
  req.argv0 = kProgramName;
  req.clear_env = true;
  req.stdin_fd = theirs.get();
  // The first process starts the worker and leaves at once; any other end
  // (no process for the worker, a refusal, a loader's failure) leaves no
  // worker behind.
  auto ran = lib::run_to_end(req);
  theirs.reset();
  if (!ran) return ran.error();
  const int status = *ran;
  if (WIFSIGNALED(status)) {
    return lib::make_error("the worker program ended by signal " + std::to_string(WTERMSIG(status)));
  }
  if (WEXITSTATUS(status) != 0) {
    return lib::make_error("the worker program ended with status " + std::to_string(WEXITSTATUS(status)));
  }
  return ours;
}

WorkerLink::WorkerLink(Start start) : start_(std::move(start)) {}

WorkerLink::HandOver WorkerLink::hand(int request_end) {
  const auto failed = [](HandOver::Outcome outcome, std::string why) { return HandOver{outcome, std::move(why)}; };
  // A worker found gone is started again once per hand-over.
  bool restarted = false;
  const auto deadline = std::chrono::steady_clock::now() + kHandOverBound;
  std::unique_lock<std::mutex> g(mu_);
  for (;;) {
    if (!control_) {
      if (!start_) return failed(HandOver::Outcome::kNoWorker, "no worker program");
      // Started outside the lock: other hand-overs never wait on a start.
      // Of two started at once, the first kept is used; the other ends as
      // its socket closes.
      g.unlock();
      lib::Result<lib::UniqueFd> started = start_();
      g.lock();
      if (!started) return failed(HandOver::Outcome::kNoWorker, started.error().message);
      if (!control_) {
        control_ = std::move(started).value();
        QV_DEBUG(kLogTarget, "files: the folder worker started");
      }
    }
    const int err = send_record(control_.get(), kHandOver, request_end, false);
    if (err == 0) return HandOver{};
    if (err == EAGAIN || err == EWOULDBLOCK) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return failed(HandOver::Outcome::kBusy, "the folder worker takes no request");
      const int fd = control_.get();
      g.unlock();
      pollfd p{fd, POLLOUT, 0};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      (void)::poll(&p, 1, static_cast<int>(left));
      g.lock();
      continue;
    }
    // The worker is gone (or its socket broke): its successor takes it.
    control_.reset();
    if (restarted) return failed(HandOver::Outcome::kNoWorker, std::string("the folder worker: ") + std::strerror(err));
    restarted = true;
    QV_INFO(kLogTarget, "files: the folder worker was gone ({}); starting it again", std::strerror(err));
  }
}

}  // namespace quorvane::box_worker
