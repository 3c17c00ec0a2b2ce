/*
 * Keeps each HTTP/2 stream's request body between the peer and the front end. receive() appends
 * arriving data and either reserves it in the shared ReplyBudget or marks it as waiting;
 * hand_out() copies held bytes out and settles or releases them; judged(), keep(), drop() and
 * closed() move or give back what a body counts. Every path that ends waiting goes through
 * settle(), which runs room_again once no stream has bytes waiting. Each return value is bytes to
 * acknowledge to the peer, deferred in `unacknowledged` until the front end takes them, unless the
 * body is read whole.
 */
#include "api_http/h2_body_ledger.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quorvane::api_http {

std::size_t H2BodyLedger::receive(H2StreamBody& body, std::string_view data) {
  const std::size_t len = data.size();
  // Example: cap 100, taken 60, 30 held and 20 arriving gives 110 > 100, so this chunk plus
  // everything unacknowledged is owed back at once.
  if (body.received() + len > body.cap) {
    // Over the limit: nothing more is kept; the front end answers as for
    // any over-large body.
    body.over_cap = true;
    uncount(body);
    body.bytes = std::string();
    const std::size_t owed = len + body.unacknowledged;
    body.unacknowledged = 0;
    return owed;
  }
  if (!body.kept) {
    // Without room the bytes are kept all the same, and the connection
    // reads no more until they are accounted for.
    if (body.waiting == 0 && budget_.try_reserve(body.counted_as, len)) {
      body.counted += len;
    } else {
      body.waiting += len;
      waiting_ += len;
    }
  }
  body.bytes.append(data);
  if (body.reading) return len;
  body.unacknowledged += len;
  return 0;
}

H2BodyLedger::Handed H2BodyLedger::hand_out(H2StreamBody& body, char* room, std::size_t size) {
  Handed handed;
  const std::size_t n = std::min(size, body.bytes.size());
  if (n == 0) return handed;
  std::memcpy(room, body.bytes.data(), n);
  body.bytes.erase(0, n);
  body.taken += n;
  handed.bytes = n;
  if (!body.kept) {
    // Bytes that waited for room go first: the reader may go on sooner.
    const std::size_t waited = std::min(n, body.waiting);
    settle(body, waited);
    const std::size_t freed = std::min(n - waited, body.counted);
    budget_.release(body.counted_as, freed);
    body.counted -= freed;
  }
  handed.acknowledge = std::min(n, body.unacknowledged);
  body.unacknowledged -= handed.acknowledge;
  return handed;
}

std::size_t H2BodyLedger::acknowledge_all(H2StreamBody& body) { return std::exchange(body.unacknowledged, 0); }

std::size_t H2BodyLedger::drop(H2StreamBody& body) {
  uncount(body);
  body.bytes = std::string();
  return acknowledge_all(body);
}

void H2BodyLedger::keep(H2StreamBody& body) {
  uncount(body);
  body.kept = true;
}

void H2BodyLedger::judged(H2StreamBody& body, CredentialClass credential) {
  // A failed reservation leaves the body counted where it is; with nothing held, only the class
  // changes.
  if (body.kept || credential == body.counted_as) return;
  const std::size_t all = body.counted + body.waiting;
  if (all > 0 && !budget_.try_reserve(credential, all)) return;
  if (body.counted) budget_.release(body.counted_as, body.counted);
  body.counted = all;
  settle(body, body.waiting);
  body.counted_as = credential;
}

std::size_t H2BodyLedger::closed(H2StreamBody& body) {
  const std::size_t owed = acknowledge_all(body);
  uncount(body);
  return owed;
}

void H2BodyLedger::uncount(H2StreamBody& body) {
  if (body.counted) budget_.release(body.counted_as, body.counted);
  body.counted = 0;
  settle(body, body.waiting);
}

void H2BodyLedger::settle(H2StreamBody& body, std::size_t n) {
  if (n == 0) return;
  body.waiting -= n;
  // The min keeps the total from wrapping after forget_waiting() has zeroed it.
  waiting_ -= std::min(waiting_, n);
  if (waiting_ == 0 && room_again_) room_again_();
}

}  // namespace quorvane::api_http
