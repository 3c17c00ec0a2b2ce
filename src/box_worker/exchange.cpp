/*
 * Reads one request's child socket without blocking and waits on it only up to a deadline. poll
 * drains records, noting the taken and elsewhere markers and passing over them and progress; await
 * repeats poll with bounded sleeps. Once a child has taken the request, the deadline moves from
 * the end of the child wait to the last word heard plus the bound. due uses the same switch to
 * tell busy apart from a silent folder.
 */
#include "box_worker/exchange.h"

#include <poll.h>

#include <algorithm>

#include "box_worker/protocol.h"

namespace quorvane::box_worker {

Exchange::Exchange(lib::UniqueFd socket, std::chrono::milliseconds child_wait)
    : socket_(std::move(socket)), child_wait_until_(Clock::now() + child_wait), last_heard_(Clock::now()) {}

Exchange::Outcome Exchange::poll(Received& out) {
  for (;;) {
    const Receive got = receive_record(socket_.get(), out, false);
    if (got == Receive::kNothingYet) return Outcome::kSilent;
    if (got == Receive::kEnded) return Outcome::kEnded;
    // Every record, progress included, moves the deadline forward.
    last_heard_ = Clock::now();
    const std::optional<Word> w = word_of(out.bytes);
    if (w == Word::kTaken) taken_ = true;
    if (w == Word::kElsewhere) elsewhere_ = true;
    if (w != Word::kProgress && w != Word::kTaken && w != Word::kElsewhere) return Outcome::kWord;
  }
}

Exchange::Clock::time_point Exchange::deadline(std::chrono::milliseconds bound) const {
  return taken_ ? last_heard_ + bound : child_wait_until_;
}

Exchange::Due Exchange::due(Clock::time_point now, std::chrono::milliseconds bound) const {
  if (now < deadline(bound)) return Due::kNotYet;
  return taken_ ? Due::kFolder : Due::kChildWait;
}

Exchange::Outcome Exchange::await(Received& out, std::chrono::milliseconds bound) {
  // Each await restarts the bound from its own start.
  last_heard_ = Clock::now();
  for (;;) {
    const Outcome got = poll(out);
    if (got != Outcome::kSilent) return got;
    const auto now = Clock::now();
    const Due d = due(now, bound);
    if (d != Due::kNotYet) return d == Due::kFolder ? Outcome::kSilent : Outcome::kBusy;
    const auto until = deadline(bound);
    pollfd p{socket_.get(), POLLIN, 0};
    // Rounded up and at least 1 ms, so 0.3 ms left sleeps 1 ms rather than spinning; the next loop
    // pass decides.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    (void)::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1)));
  }
}

bool Exchange::send(std::string_view record) { return send_record(socket_.get(), record, -1, false) == 0; }

}  // namespace quorvane::box_worker
