// Folder workers a test makes in place of the worker process
// (box_worker/worker_link.h): the daemon's end of a socket pair whose other
// end is served in the test's own process. ThreadWorker serves each request
// with the worker's own job code (box_worker::serve_request), each on a
// thread of its own, as the worker's forked children would; HeldWorker takes
// requests and never answers them until the test lets them go (a folder
// that hangs), unless told to serve them.
#pragma once

#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "box_worker/jobs.h"
#include "box_worker/protocol.h"
#include "box_worker/wire.h"
#include "box_worker/worker_link.h"
#include "lib/result.h"
#include "lib/unique_fd.h"

namespace quorvane::test_support {

// The requests a fake worker was handed.
struct HandedRequests {
  std::mutex mu;
  std::vector<box_worker::Request> requests;
  // Request sockets held unanswered.
  std::vector<lib::UniqueFd> held;
  std::size_t count() {
    std::lock_guard<std::mutex> g(mu);
    return requests.size();
  }
  // Lets every held request go: its "child" ends without a word.
  void release() {
    std::lock_guard<std::mutex> g(mu);
    held.clear();
  }
};

// Reads the request waiting on `fd` without taking it from the socket.
inline std::optional<box_worker::Request> peek_request(int fd) {
  std::vector<char> room(box_worker::kMaxMessageBytes);
  const ssize_t n = ::recv(fd, room.data(), room.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return std::nullopt;
  return box_worker::decode_request(std::string_view(room.data(), static_cast<std::size_t>(n)));
}

// Starts a worker of threads: `take` decides per request whether it is
// served (true) or held (false). The worker thread ends once the daemon's
// end is closed.
template <class Take>
lib::Result<lib::UniqueFd> start_thread_worker(std::shared_ptr<HandedRequests> handed, Take take) {
  // As in the worker: a write to a daemon end that is gone fails instead.
  ::signal(SIGPIPE, SIG_IGN);
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return lib::make_error("socketpair");
  lib::UniqueFd ours(ends[0]);
  auto theirs = std::make_shared<lib::UniqueFd>(ends[1]);
  std::thread([theirs, handed, take]() mutable {
    for (;;) {
      box_worker::Received got;
      if (box_worker::receive_record(theirs->get(), got, true) != box_worker::Receive::kRecord) return;
      if (!got.fd) continue;
      const std::optional<box_worker::Request> request = peek_request(got.fd.get());
      bool serve = false;
      {
        std::lock_guard<std::mutex> g(handed->mu);
        if (request) handed->requests.push_back(*request);
        serve = request && take(*request);
        if (!serve) handed->held.push_back(std::move(got.fd));
      }
      if (serve) {
        std::thread([fd = std::make_shared<lib::UniqueFd>(std::move(got.fd))] {
          box_worker::serve_request(fd->get());
        }).detach();
      }
    }
  }).detach();
  return ours;
}

// A worker that serves every request.
inline box_worker::WorkerLink::Start thread_worker(std::shared_ptr<HandedRequests> handed =
                                                       std::make_shared<HandedRequests>()) {
  return [handed] { return start_thread_worker(handed, [](const box_worker::Request&) { return true; }); };
}

// A worker that holds every request whose folder `hangs` names (all when it
// says so), and serves the others.
template <class Hangs>
box_worker::WorkerLink::Start held_worker(std::shared_ptr<HandedRequests> handed, Hangs hangs) {
  return [handed, hangs] {
    return start_thread_worker(handed, [hangs](const box_worker::Request& r) { return !hangs(r); });
  };
}

}  // namespace quorvane::test_support
