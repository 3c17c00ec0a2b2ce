// The request bodies of one HTTP/2 connection as they arrive: what each
// stream holds for the front end, what of it counts against the daemon's
// budget (and under which credential class), and what is still owed to the
// peer's flow control. Plain C++ (no nghttp2, no Asio): every operation
// returns the bytes to acknowledge to the peer, and the caller hands them to
// its protocol library. Used on the connection's thread only.
//
// The rules:
// - Received data is acknowledged only once the front end takes it (or the
//   body is dropped), so a body nobody reads yet holds at most one window.
// - Until the front end keeps the body under a reservation of its own
//   (keep()), what a stream holds counts here, under the class its head has
//   proven so far; bytes the budget has no room for are held all the same
//   (at most what one read brought) but "wait for room": while any stream
//   has some, the connection reads no more, until the front end keeps the
//   body, judges its head into a class with room, or drops it. So strangers'
//   use never refuses a body whose head passes.
// - Past the stream's cap nothing more is kept; only the excess is known.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "api_http/credential_class.h"
#include "api_http/reply_budget.h"

namespace quorvane::api_http {

// One stream's request body.
struct H2StreamBody {
  // Received and not yet handed to the front end.
  std::string bytes;
  // Until the front end keeps the body, `counted` of `bytes` count against
  // the budget under `counted_as` (a head whose credential is still unchecked
  // counts as one without), and `waiting` of them wait for room.
  CredentialClass counted_as = CredentialClass::None;
  std::size_t counted = 0;
  std::size_t waiting = 0;
  bool kept = false;
  // Bytes already handed out piece by piece.
  std::uint64_t taken = 0;
  // The route's limit: past it nothing is kept (`over_cap`).
  std::uint64_t cap = 0;
  bool over_cap = false;
  // The peer ended the stream's body.
  bool done = false;
  // The front end reads the whole body: arriving data is acknowledged at once.
  bool reading = false;
  // The reply is out: further data is acknowledged and dropped.
  bool replied = false;
  // Bytes received but not yet acknowledged to the peer's flow control.
  std::size_t unacknowledged = 0;
  // The whole body must have arrived by then.
  std::chrono::steady_clock::time_point deadline;

  // What the body amounts to so far: handed out plus held.
  std::uint64_t received() const { return taken + bytes.size(); }
  // Known to exceed `limit` in all.
  bool exceeds(std::uint64_t limit) const { return over_cap || received() > limit; }
  // Every byte arrived and was handed out.
  bool complete() const { return done && !over_cap && bytes.empty(); }
};

class H2BodyLedger {
 public:
  // `room_again` runs when no byte waits for room any more: the connection
  // may read again.
  H2BodyLedger(ReplyBudget& budget, std::function<void()> room_again)
      : budget_(budget), room_again_(std::move(room_again)) {}
  H2BodyLedger(const H2BodyLedger&) = delete;
  H2BodyLedger& operator=(const H2BodyLedger&) = delete;

  // Data for a stream whose body is wanted (its head passed, its reply is not
  // out). Returns the bytes to acknowledge now.
  std::size_t receive(H2StreamBody& body, std::string_view data);

  struct Handed {
    std::size_t bytes = 0;        // copied into the room
    std::size_t acknowledge = 0;  // to acknowledge to the peer now
  };
  // Hands the front end up to `size` held bytes; what it takes no longer
  // counts here and is acknowledged.
  Handed hand_out(H2StreamBody& body, char* room, std::size_t size);

  // Everything received so far is acknowledged: returns how much that is.
  std::size_t acknowledge_all(H2StreamBody& body);
  // Nothing of the body is kept from now on: returns the bytes to
  // acknowledge.
  std::size_t drop(H2StreamBody& body);
  // The front end keeps the body under a reservation of its own.
  void keep(H2StreamBody& body);
  // The head's credential is known: what the body holds moves to its class
  // when that class has room for all of it (else it stays where it is
  // counted until the front end keeps or drops it).
  void judged(H2StreamBody& body, CredentialClass credential);
  // The stream closed: gives back what it counted; returns what it still
  // owed the peer (the connection's window takes it back).
  std::size_t closed(H2StreamBody& body);
  // Gives back what the unkept body counted, and what waited for room.
  void uncount(H2StreamBody& body);
  // The connection is over: nothing waits for room any more.
  void forget_waiting() { waiting_ = 0; }

  // Some stream's bytes wait for room: the connection reads no more.
  bool reading_paused() const { return waiting_ > 0; }

 private:
  // `n` of the stream's waiting bytes no longer wait.
  void settle(H2StreamBody& body, std::size_t n);

  ReplyBudget& budget_;
  std::function<void()> room_again_;
  // Bytes of all streams that wait for room.
  std::size_t waiting_ = 0;
};

}  // namespace quorvane::api_http
