// The wait for the listeners to close at a graceful stop. A listener logs
// its closing line once it sees the shutdown flag, which it polls, then lets
// the requests it is answering have their answers written before it cuts
// its connections; the process may reach its end before that. Each listener
// holds a ticket from its start until it has closed so (or ended any other
// way), and the daemon waits, for a bounded time, until no ticket is held
// before it exits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace quorvane::api_http {

// How long a graceful stop waits, once the main loop has ended, for the
// listeners to close: several of their shutdown polls, on a loaded machine,
// and the answers the main loop settled at the stop.
inline constexpr std::chrono::milliseconds kListenerClosingWait{3'000};

class ListenerClosings : public std::enable_shared_from_this<ListenerClosings> {
 public:
  // Held by one listener; released once (release() or its end).
  class Ticket {
   public:
    explicit Ticket(std::shared_ptr<ListenerClosings> owner) : owner_(std::move(owner)) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }
    // The listener has closed (or will do nothing more).
    void release();

   private:
    std::mutex mu_;
    std::shared_ptr<ListenerClosings> owner_;
  };

  // A ticket for a listener about to start: taken before its thread runs,
  // so that a stop that comes first still waits for it.
  std::shared_ptr<Ticket> ticket();

  // Waits until every ticket is released or `bound` has passed; true when
  // every ticket was released.
  bool wait(std::chrono::milliseconds bound);

 private:
  void released();

  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
};

}  // namespace quorvane::api_http
