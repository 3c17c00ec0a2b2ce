// The state shared between the main loop, which owns the tabs, and every
// other thread (API listeners, WebSocket sessions). One mutex guards the
// record: the request queues and slots, the published snapshots, the live
// master token, the cached GET /tabs body and the power figures copied at
// each publication. The activity counter, the wake signal and the snapshot
// generation live outside the lock.
//
// Producer contract: lock, push (or overwrite a slot), unlock, then
// wake_main_loop(); answer the caller at once. queue_request() does all of
// it. Lock order: the record's mutex may be held while the wake signal's is
// taken, never the reverse.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon_state/change_waits.h"
#include "daemon_state/credential_watchers.h"
#include "daemon_state/creation_reservations.h"
#include "daemon_state/queued_corrections.h"
#include "daemon_state/requests.h"
#include "daemon_state/tab_holds.h"
#include "daemon_state/tab_snapshot.h"
#include "daemon_state/wake.h"
#include "lib/guarded.h"
#include "power/cells.h"

namespace quorvane::daemon_state {

// How far behind the newest published tab list the cached GET /tabs body
// may be.
inline constexpr std::chrono::seconds kCachedBodyDropInterval{2};

// The power sampler's per-tab readings and the four cells it shares with
// the main loop.
using power::PowerCells;
using power::PowerReading;

// What one connection (an HTTP connection, a WebSocket stream) may have
// queued and not taken by the step yet: so many requests, so many bytes of
// what its clients sent for them (a request alone always fits, as a body has
// its own bound). The step takes what is queued whenever it wakes, so only a
// client that sends faster than the daemon applies ever meets it; beyond it
// the request is refused at once (503, or the stream's close 1013), as input
// beyond its tab's bound is. Typed input of one connection for one tab joins
// what it has queued and not taken (queue_input), so a client that types a
// key a message is bounded by its bytes, not by its messages.
inline constexpr std::size_t kMaxQueuedRequestsPerConnection = 1024;
inline constexpr std::uint64_t kMaxQueuedBytesPerConnection = 8ull * 1024 * 1024;
inline constexpr std::string_view kConnectionQueueFull =
    "too many requests of this connection are waiting for the daemon; try again";
// Such refusals are logged once per interval with a count, under this kind
// (placeholder of the line: the cause).
inline constexpr std::string_view kQueueLogTarget = "quorvane::api::queue";
inline constexpr std::string_view kConnectionFullKind = "connection-queue-full";
inline constexpr std::string_view kConnectionFullLog = "API: refusing a request: {}";

// What one connection has queued: requests, and the bytes sent for them.
struct ConnectionLoad {
  std::size_t requests = 0;
  std::uint64_t bytes = 0;
};
// Per connection (0: not known, not counted).
using ConnectionCounts = std::map<std::uint64_t, ConnectionLoad>;

// A batch closed early (start_tab_request), and what it counts for each
// connection.
struct ClosedBatch {
  PendingRequests requests;
  ConnectionCounts connections;
};

// Per tab, in the batch being filled: the latest kind (kind_rank) queued,
// and the latest of the kinds whose order matters (order_free_kind).
struct TabKinds {
  std::size_t latest = 0;
  std::optional<std::size_t> latest_ordered;
};

// In the batch being filled: a tab's last typed input, which connection
// queued it and where it is in the input queue.
struct LastInput {
  std::uint64_t connection = 0;
  std::size_t at = 0;
};

// The part of the record behind the mutex.
struct SharedStateData {
  // The requests the step takes next, and before them those it takes
  // first, oldest first (queue_for).
  PendingRequests requests;
  ConnectionCounts request_connections;
  std::deque<ClosedBatch> earlier_requests;
  // In `requests`: what is queued for each tab.
  std::map<std::string, TabKinds, std::less<>> tab_kinds;
  std::map<std::string, LastInput, std::less<>> last_input;
  // Every batch's requests per connection, not taken yet.
  ConnectionCounts queued_per_connection;
  // Per tab, what the snapshot refresh and the routes need to know of every
  // batch, so that none of them walks the queued requests.
  QueuedSummary queued;
  std::vector<TabSnapshot> snapshots;  // in tab order
  std::size_t active_index = 0;
  // Empty matches no request.
  std::string master_token;
  // The last GET /tabs body; dropped by the snapshot refresh (at most every
  // kCachedBodyDropInterval, at once when the tabs themselves changed) and
  // by the routes that change what it shows.
  std::shared_ptr<const std::string> cached_tabs_body;
  // When the refresh last dropped it, and whether a list published since
  // is newer than the body: GET /tabs drops such a body once the interval
  // has passed, since no refresh may come while the daemon is idle, so a
  // body is never more than the interval behind the newest list.
  std::optional<std::chrono::steady_clock::time_point> cached_body_dropped_at;
  bool cached_body_behind = false;
  // Copies of the sampler's cells, taken by every snapshot refresh; the
  // readings may be fewer than the tabs.
  std::vector<PowerReading> power_readings;
  power::BatteryPercent battery;
};

// Whether the cached GET /tabs body was last dropped the interval or more
// before `now` (or never, or the clock went back since).
inline bool cached_body_drop_due(const SharedStateData& d, std::chrono::steady_clock::time_point now) {
  const auto& at = d.cached_body_dropped_at;
  return !at || now < *at || now - *at >= kCachedBodyDropInterval;
}

// Drops the cached GET /tabs body at `now`; the next one is built from the
// newest list.
inline void drop_cached_body(SharedStateData& d, std::chrono::steady_clock::time_point now) {
  d.cached_tabs_body.reset();
  d.cached_body_dropped_at = now;
  d.cached_body_behind = false;
}

// Every batch of pending requests, in the order the step takes them. Its
// cost grows with what is queued: for a stop and for tests, never for a
// pass of the main loop.
template <class F>
void for_each_pending(const SharedStateData& d, F&& f) {
  for (const ClosedBatch& batch : d.earlier_requests) f(batch.requests);
  f(d.requests);
}

// Kinds whose requests for one tab do not depend on each other's order: a
// rename, an activation and typed input give the same tab whichever of
// them applies first.
constexpr bool order_free_kind(std::size_t rank) {
  return rank == kind_rank<&PendingRequests::rename_requests>() ||
         rank == kind_rank<&PendingRequests::activate_request>() ||
         rank == kind_rank<&PendingRequests::input_requests>();
}

// A tab's requests apply in the order they were asked, whatever their
// kinds: a request of a kind the step applies before one already queued for
// the same tab closes the batch, and starts the next one, which the step
// takes after it (order-free kinds close it only behind a kind whose order
// matters). Requests for different tabs keep the step's fixed order of
// kinds within a batch.
void start_tab_request(SharedStateData& d, std::string_view tab_id, std::size_t rank);

// Whether `connection` may queue `requests` more requests (0 or 1) of
// `bytes` more bytes (0 always may). A refusal is logged once per interval.
bool connection_has_room(const SharedStateData& d, std::uint64_t connection, std::size_t requests,
                         std::uint64_t bytes);

// Counts that in the batch being filled.
void count_connection_load(SharedStateData& d, std::uint64_t connection, std::size_t requests, std::uint64_t bytes);

// The queue (or slot) of kind `Member` that a request for `tab_id` goes in,
// uncounted: for the daemon's own requests and for slots (a slot's value
// replaces the last one and queues nothing more).
template <auto Member>
auto& queue_for(SharedStateData& d, std::string_view tab_id) {
  start_tab_request(d, tab_id, kind_rank<Member>());
  return d.requests.*Member;
}

// The queue of kind `Member` that a client's request for `tab_id` goes in,
// counted for `connection` with the `bytes` it sent for it; none (and
// nothing counted or started) when the connection has no room for it. The
// one check of what a connection may queue: a route calls it once it knows
// the tab, so an unknown tab is answered as such whatever is queued.
template <auto Member>
auto* queue_counted(SharedStateData& d, std::string_view tab_id, std::uint64_t connection, std::uint64_t bytes) {
  using Queue = std::remove_reference_t<decltype(d.requests.*Member)>;
  if (!connection_has_room(d, connection, 1, bytes)) return static_cast<Queue*>(nullptr);
  Queue* queue = &queue_for<Member>(d, tab_id);
  count_connection_load(d, connection, 1, bytes);
  return queue;
}

// The same for a request that names no tab (a change of the global
// environment): it goes in the batch being filled, after every request of
// its kind asked before it.
template <auto Member>
auto* queue_counted(SharedStateData& d, std::nullopt_t, std::uint64_t connection, std::uint64_t bytes) {
  using Queue = std::remove_reference_t<decltype(d.requests.*Member)>;
  if (!connection_has_room(d, connection, 1, bytes)) return static_cast<Queue*>(nullptr);
  count_connection_load(d, connection, 1, bytes);
  return &(d.requests.*Member);
}

// Queues typed input for its tab, counted for `connection`: when the tab's
// last input in the batch being filled is this connection's, the bytes join
// it there and count as bytes, not as one more request. Its place in the
// tab's order holds: a later request of a kind whose order matters closed
// that batch, and one of an order-free kind gives the same tab either way.
// False (nothing queued) when the connection has no room for it.
bool queue_input(SharedStateData& d, InputRequest r, std::uint64_t connection);

class SharedState {
 public:
  explicit SharedState(std::size_t active_index = 0);

  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  // The record, under its mutex.
  lib::Guarded<SharedStateData>& data() { return data_; }

  // Handles the main loop keeps to wait without the record's lock.
  const std::shared_ptr<ActivityCounter>& activity_counter() const { return activity_; }
  const std::shared_ptr<WakeSignal>& wake_signal() const { return wake_; }
  // +1 at every publication of the snapshot list.
  const std::shared_ptr<std::atomic<std::uint64_t>>& snapshot_generation() const { return generation_; }
  // The room held for tab creations answered "queued" and not started yet.
  const std::shared_ptr<CreationReservations>& creation_reservations() const { return reservations_; }
  // The route workers waiting for a change's outcome, bounded.
  const std::shared_ptr<ChangeWaits>& change_waits() const { return change_waits_; }
  // Per tab: the typed bytes not yet handed to its event loop
  // (kMaxQueuedInputBytes), and the rebuilds not yet applied
  // (kMaxQueuedChangesPerTab), wherever they wait.
  const std::shared_ptr<TabHolds>& input_holds() const { return input_holds_; }
  const std::shared_ptr<TabHolds>& change_holds() const { return change_holds_; }
  // +1 whenever a credential is revoked (a master-token reset, a share-token
  // rotation), so that those who hold on to what it opened can look again.
  std::atomic<std::uint64_t>& credential_generation() { return credential_generation_; }
  // Told of every revocation once the generation is raised, outside the
  // record's lock: the sessions a revoked credential opened end at once,
  // whatever they are doing.
  CredentialWatchers& credential_watchers() { return credential_watchers_; }

 private:
  lib::Guarded<SharedStateData> data_;
  std::shared_ptr<ActivityCounter> activity_ = std::make_shared<ActivityCounter>(0);
  std::shared_ptr<WakeSignal> wake_ = std::make_shared<WakeSignal>();
  std::shared_ptr<std::atomic<std::uint64_t>> generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<CreationReservations> reservations_ = std::make_shared<CreationReservations>();
  std::shared_ptr<ChangeWaits> change_waits_ = std::make_shared<ChangeWaits>();
  std::shared_ptr<TabHolds> input_holds_;
  std::shared_ptr<TabHolds> change_holds_;
  std::atomic<std::uint64_t> credential_generation_{0};
  CredentialWatchers credential_watchers_;
};

// Adds 1 to the activity counter and wakes the main loop. May be called with
// or without the record's lock held.
void wake_main_loop(SharedState& shared);

// The producer contract in one call: runs `push` on the pending requests
// under the record's lock, releases it, then wakes the main loop.
template <class F>
void queue_request(SharedState& shared, F&& push) {
  shared.data().with([&](SharedStateData& d) { std::forward<F>(push)(d.requests); });
  wake_main_loop(shared);
}

// The consumer's take: the oldest batch of queues and slots moved out in one
// critical section (all of them when no batch was closed early). Nothing is
// applied under the lock; when batches remain the main loop is woken again.
PendingRequests take_pending_requests(SharedState& shared);

// At a stop: the changes whose clients wait are taken from their queues
// and told `reason`, so that no client waits for a step that will not come.
void drop_waited_changes(SharedState& shared, std::string_view reason);

// Most input bytes that may wait for one tab's program: what routes queued
// and its event loop has not taken yet (in the queue, the step or the tab's
// backlog behind its job) plus what the event loop holds unwritten.
inline constexpr std::uint64_t kMaxQueuedInputBytes = 8ull * 1024 * 1024;
// The refusal of input beyond that bound.
inline constexpr std::string_view kInputQueueFull = "input queue full: the tab is not reading its input";

// A hold on `n` more input bytes for the tab of `snapshot`, when they stay
// within kMaxQueuedInputBytes; none otherwise. The queued InputRequest
// carries it until its bytes reach the event loop or are dropped. Called
// with the record's lock held.
std::optional<TabHold> hold_input(SharedState& shared, const TabSnapshot& snapshot, std::uint64_t n);

// A hold on one more rebuild of the tab `tab_id`, when fewer than
// kMaxQueuedChangesPerTab are queued for it and not applied yet; none
// otherwise. Called with the record's lock held.
std::optional<TabHold> hold_change(SharedState& shared, std::string_view tab_id);

// A new master token: 16 bytes of /dev/urandom as 32 lower-case hex digits.
std::string generate_api_token();

}  // namespace quorvane::daemon_state
