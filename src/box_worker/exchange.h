// The daemon's side of one request to the worker: the socket the child's
// words come on, waited on only with bounds. Every word is a sign of life:
// a child that says it is still at work gets its bound again from then.
#pragma once

#include <chrono>
#include <string_view>

#include "box_worker/wire.h"
#include "lib/unique_fd.h"

namespace quorvane::box_worker {

class Exchange {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Exchange(lib::UniqueFd socket);
  Exchange(Exchange&&) noexcept = default;
  Exchange& operator=(Exchange&&) noexcept = default;

  enum class Outcome {
    kWord,     // the next word that is not progress came
    kSilent,   // no such word yet: within the bound (poll), or past it (await)
    kEnded,    // the child is gone without it
  };

  // Waits for the next word that is not progress, giving the child `bound`
  // from the last word it said (or from the start of the wait).
  Outcome await(Received& out, std::chrono::milliseconds bound);
  // Takes what has come without waiting: progress words are noted and
  // passed over.
  Outcome poll(Received& out);
  // When the child last said anything (the exchange's start before that).
  Clock::time_point last_heard() const { return last_heard_; }

  // Sends a record to the child without waiting; false when it cannot.
  bool send(std::string_view record);

  int fd() const { return socket_.get(); }

 private:
  lib::UniqueFd socket_;
  Clock::time_point last_heard_;
};

}  // namespace quorvane::box_worker
