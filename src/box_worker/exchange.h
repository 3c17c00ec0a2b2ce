// The daemon's side of one request to the worker: the socket the child's
// words come on, waited on only with bounds. A request first waits for a
// free child, which has a bound of its own and says nothing about the
// folder; the folder's bound starts once a child says it took the request.
// Every word is a sign of life: a child that says it is still at work gets
// its bound again from then.
#pragma once

#include <chrono>
#include <string_view>

#include "box_worker/wire.h"
#include "lib/unique_fd.h"

namespace quorvane::box_worker {

// How long a request waits at most for a free child of the worker (a fork
// on a loaded machine, or children busy with other requests) before it is
// answered as busy. Generous: only a worker that cannot keep up reaches it.
inline constexpr std::chrono::milliseconds kChildWaitBound{10000};

class Exchange {
 public:
  using Clock = std::chrono::steady_clock;
  // `child_wait`: how long the request may wait for a child to take it.
  Exchange(lib::UniqueFd socket, std::chrono::milliseconds child_wait);
  Exchange(Exchange&&) noexcept = default;
  Exchange& operator=(Exchange&&) noexcept = default;

  enum class Outcome {
    kWord,     // the next word that is not progress came
    kSilent,   // no such word yet: within the bound (poll), or past it (await)
    kEnded,    // the child is gone without it
    kBusy,     // no child took the request within its wait (await)
  };

  // Waits for the next word that is not progress, giving the child `bound`
  // from the last word it said (or from the start of the wait); before a
  // child took the request, until the wait for a child is over.
  Outcome await(Received& out, std::chrono::milliseconds bound);
  // Takes what has come without waiting: progress words are noted and
  // passed over.
  Outcome poll(Received& out);
  // When a wait with no word is over: `bound` after the child's last word
  // once a child took the request, else the end of the wait for a child.
  Clock::time_point deadline(std::chrono::milliseconds bound) const;
  // What a wait with no word by `now` comes to.
  enum class Due {
    kNotYet,
    kFolder,     // a child took it and stayed silent past `bound`: the folder's verdict
    kChildWait,  // no child took it in time: busy, no verdict on the folder
  };
  Due due(Clock::time_point now, std::chrono::milliseconds bound) const;

  // Sends a record to the child without waiting; false when it cannot.
  bool send(std::string_view record);

  int fd() const { return socket_.get(); }

  // Whether the child said the tab's folder was not the folder the request
  // holds it to (Word::kElsewhere, passed over as progress is).
  bool found_elsewhere() const { return elsewhere_; }

 private:
  lib::UniqueFd socket_;
  // Until a child takes the request: when the wait for one ends.
  Clock::time_point child_wait_until_;
  bool taken_ = false;
  bool elsewhere_ = false;
  // When the child last said anything.
  Clock::time_point last_heard_;
};

}  // namespace quorvane::box_worker
