#include "box_worker/exchange.h"

#include <poll.h>

#include <algorithm>

#include "box_worker/protocol.h"

namespace quorvane::box_worker {

Exchange::Exchange(lib::UniqueFd socket) : socket_(std::move(socket)), last_heard_(Clock::now()) {}

Exchange::Outcome Exchange::poll(Received& out) {
  for (;;) {
    const Receive got = receive_record(socket_.get(), out, false);
    if (got == Receive::kNothingYet) return Outcome::kSilent;
    if (got == Receive::kEnded) return Outcome::kEnded;
    last_heard_ = Clock::now();
    if (word_of(out.bytes) != Word::kProgress) return Outcome::kWord;
  }
}

Exchange::Outcome Exchange::await(Received& out, std::chrono::milliseconds bound) {
  last_heard_ = Clock::now();
  for (;;) {
    const Outcome got = poll(out);
    if (got != Outcome::kSilent) return got;
    const auto now = Clock::now();
    const auto until = last_heard_ + bound;
    if (now >= until) return Outcome::kSilent;
    pollfd p{socket_.get(), POLLIN, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    (void)::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1)));
  }
}

bool Exchange::send(std::string_view record) { return send_record(socket_.get(), record, -1, false) == 0; }

}  // namespace quorvane::box_worker
