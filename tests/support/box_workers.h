// Folder workers a test makes in place of the worker process
// (box_worker/worker_link.h): the daemon's end of a socket pair whose other
// end is served in the test's own process. ThreadWorker serves each request
// with the worker's own job code (box_worker::serve_request), each on a
// thread of its own, as the worker's forked children would; a held worker
// takes requests and never answers them until the test lets them go (a
// folder that hangs), unless told to serve them; a waiting worker leaves
// requests untaken (every child busy, or forks slow) until the test admits
// them.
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
  // Request sockets no child has taken yet.
  std::vector<lib::UniqueFd> waiting;
  std::size_t count() {
    std::lock_guard<std::mutex> g(mu);
    return requests.size();
  }
  // Lets every held request go: its "child" ends without a word.
  void release() {
    std::lock_guard<std::mutex> g(mu);
    held.clear();
  }
  // A child takes and serves each waiting request, on a thread of its own.
  void admit();
};

inline void serve_on_thread(lib::UniqueFd request) {
  std::thread([fd = std::make_shared<lib::UniqueFd>(std::move(request))] {
    box_worker::serve_request(fd->get());
  }).detach();
}

inline void HandedRequests::admit() {
  std::vector<lib::UniqueFd> taken;
  {
    std::lock_guard<std::mutex> g(mu);
    taken.swap(waiting);
  }
  for (lib::UniqueFd& fd : taken) serve_on_thread(std::move(fd));
}

// What a test worker does with a request.
enum class Fate {
  kServe,  // a child takes it and serves it
  kHang,   // a child takes it and stays in its folder until released
  kWait,   // no child takes it until admitted
};

// Reads the request waiting on `fd` without taking it from the socket.
inline std::optional<box_worker::Request> peek_request(int fd) {
  std::vector<char> room(box_worker::kMaxMessageBytes);
  const ssize_t n = ::recv(fd, room.data(), room.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return std::nullopt;
  return box_worker::decode_request(std::string_view(room.data(), static_cast<std::size_t>(n)));
}

// Starts a worker of threads: `fate` decides each request's Fate. The
// worker thread ends once the daemon's end is closed.
template <class FateOf>
lib::Result<lib::UniqueFd> start_thread_worker(std::shared_ptr<HandedRequests> handed, FateOf fate) {
  // As in the worker: a write to a daemon end that is gone fails instead.
  ::signal(SIGPIPE, SIG_IGN);
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return lib::make_error("socketpair");
  lib::UniqueFd ours(ends[0]);
  auto theirs = std::make_shared<lib::UniqueFd>(ends[1]);
  std::thread([theirs, handed, fate]() mutable {
    for (;;) {
      box_worker::Received got;
      if (box_worker::receive_record(theirs->get(), got, true) != box_worker::Receive::kRecord) return;
      if (!got.fd) continue;
      const std::optional<box_worker::Request> request = peek_request(got.fd.get());
      const Fate f = request ? fate(*request) : Fate::kHang;
      // A child that hangs in its folder took the request first, as the
      // worker's children say before they touch a folder.
      if (f == Fate::kHang) (void)box_worker::send_record(got.fd.get(), box_worker::taken_record());
      {
        std::lock_guard<std::mutex> g(handed->mu);
        if (request) handed->requests.push_back(*request);
        if (f == Fate::kHang) handed->held.push_back(std::move(got.fd));
        if (f == Fate::kWait) handed->waiting.push_back(std::move(got.fd));
      }
      if (f == Fate::kServe) serve_on_thread(std::move(got.fd));
    }
  }).detach();
  return ours;
}

// A worker that serves every request.
inline box_worker::WorkerLink::Start thread_worker(std::shared_ptr<HandedRequests> handed =
                                                       std::make_shared<HandedRequests>()) {
  return [handed] { return start_thread_worker(handed, [](const box_worker::Request&) { return Fate::kServe; }); };
}

// A worker that holds every request whose folder `hangs` names (all when it
// says so), and serves the others.
template <class Hangs>
box_worker::WorkerLink::Start held_worker(std::shared_ptr<HandedRequests> handed, Hangs hangs) {
  return [handed, hangs] {
    return start_thread_worker(handed,
                               [hangs](const box_worker::Request& r) { return hangs(r) ? Fate::kHang : Fate::kServe; });
  };
}

// A worker that leaves every request whose folder `waits` names untaken
// until the test admits it, and serves the others.
template <class Waits>
box_worker::WorkerLink::Start waiting_worker(std::shared_ptr<HandedRequests> handed, Waits waits) {
  return [handed, waits] {
    return start_thread_worker(handed,
                               [waits](const box_worker::Request& r) { return waits(r) ? Fate::kWait : Fate::kServe; });
  };
}

}  // namespace quorvane::test_support
