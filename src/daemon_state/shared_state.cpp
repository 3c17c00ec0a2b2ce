/*
 * Implements the request queues of the shared record. Producers, under the record's lock, place
 * requests in the batch being filled through start_tab_request, queue_counted or queue_input, and
 * count each connection's share. When a tab gets a request that must apply before one already
 * queued for it, start_tab_request closes the filling batch onto earlier_requests together with
 * its connection counts. take_pending_requests moves out the oldest closed batch, or else the
 * filling one, and releases its counts from queued_per_connection. Around every batch that leaves
 * the filling position, the summary is updated by note_queued, then reset_noted, then forget_taken
 * after the move.
 */
#include "daemon_state/shared_state.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/log_repeats.h"
#include "lib/token_file.h"

namespace quorvane::daemon_state {

namespace {

// These overloads let one generic lambda treat a queue (vector) and a slot (optional) alike; a
// filled slot counts as one request.
template <class T>
bool queue_empty(const std::vector<T>& queue) {
  return queue.empty();
}
template <class T>
bool queue_empty(const std::optional<T>& slot) {
  return !slot.has_value();
}
template <class T>
std::size_t queue_size(const std::vector<T>& queue) {
  return queue.size();
}
template <class T>
std::size_t queue_size(const std::optional<T>& slot) {
  return slot.has_value() ? 1 : 0;
}

// Gives back what a taken batch counted for its connections.
void release_connections(SharedStateData& d, const ConnectionCounts& counts) {
  // Subtractions are clamped so they never wrap, e.g. {3 requests, 500 bytes} minus {1, 200}
  // leaves {2, 300}; the entry is erased once its requests reach zero, whatever bytes remain.
  for (const auto& [connection, load] : counts) {
    auto it = d.queued_per_connection.find(connection);
    if (it == d.queued_per_connection.end()) continue;
    ConnectionLoad& left = it->second;
    left.requests -= std::min(left.requests, load.requests);
    left.bytes -= std::min(left.bytes, load.bytes);
    if (left.requests == 0) d.queued_per_connection.erase(it);
  }
}

// The batch being filled starts empty.
void clear_filling(SharedStateData& d) {
  // tab_kinds and last_input describe only this batch, so they are cleared with it; otherwise a
  // stale last_input index would point into the next batch's input queue.
  d.requests = PendingRequests{};
  d.request_connections.clear();
  d.tab_kinds.clear();
  d.last_input.clear();
}

}  // namespace

bool PendingRequests::empty() const {
  bool all_empty = true;
  // for_each_queue passes one tag per member, and the tag's member pointer selects that queue or
  // slot.
  for_each_queue([&](auto tag) { all_empty = all_empty && queue_empty(this->*decltype(tag)::member); });
  return all_empty;
}

std::size_t PendingRequests::size() const {
  std::size_t n = 0;
  for_each_queue([&](auto tag) { n += queue_size(this->*decltype(tag)::member); });
  return n;
}

// The holds are made with make_shared because TabHolds::take calls shared_from_this.
SharedState::SharedState(std::size_t active_index)
    : input_holds_(std::make_shared<TabHolds>(kMaxQueuedInputBytes)),
      change_holds_(std::make_shared<TabHolds>(kMaxQueuedChangesPerTab)) {
  data_.with([&](SharedStateData& d) { d.active_index = active_index; });
}

void wake_main_loop(SharedState& shared) { shared.wake_signal()->wake(*shared.activity_counter()); }

// Example: if the tab's latest ordered rank is 5, a new ordered request of rank 3 closes the
// batch, and so does an order-free one of rank 2. If only order-free kinds are queued for the tab,
// an order-free request never closes it.
void start_tab_request(SharedStateData& d, std::string_view tab_id, std::size_t rank) {
  auto it = d.tab_kinds.find(tab_id);
  const bool free = order_free_kind(rank);
  if (it != d.tab_kinds.end()) {
    // Queued here it would apply before what the tab was asked first.
    const bool behind = free ? (it->second.latest_ordered && rank < *it->second.latest_ordered)
                             : rank < it->second.latest;
    if (behind) {
      note_queued(d.queued, d.requests);
      reset_noted(d.queued);
      // The batch leaves with its own connection counts, so taking it later releases exactly what
      // it added.
      d.earlier_requests.push_back(ClosedBatch{std::move(d.requests), std::move(d.request_connections)});
      clear_filling(d);
      // The tab then starts afresh in the new batch's empty tab_kinds.
      it = d.tab_kinds.end();
    }
  }
  if (it == d.tab_kinds.end()) it = d.tab_kinds.emplace(std::string(tab_id), TabKinds{}).first;
  TabKinds& kinds = it->second;
  if (rank > kinds.latest) kinds.latest = rank;
  // Only kinds whose order matters raise latest_ordered, which is the rank order-free kinds are
  // compared against.
  if (!free && (!kinds.latest_ordered || rank > *kinds.latest_ordered)) kinds.latest_ordered = rank;
}

bool connection_has_room(const SharedStateData& d, std::uint64_t connection, std::size_t requests,
                         std::uint64_t bytes) {
  // Connection 0 is never counted, so it always has room.
  if (connection == 0) return true;
  const auto it = d.queued_per_connection.find(connection);
  if (it == d.queued_per_connection.end()) return true;  // nothing queued: a request alone fits
  const ConnectionLoad& load = it->second;
  // Written so that no sum can wrap.
  const bool room = load.requests + requests <= kMaxQueuedRequestsPerConnection &&
                    bytes <= kMaxQueuedBytesPerConnection - std::min(load.bytes, kMaxQueuedBytesPerConnection);
  if (!room) {
    lib::warn_repeated(kQueueLogTarget, kConnectionFullKind,
                       fmt::format(fmt::runtime(kConnectionFullLog), kConnectionQueueFull));
  }
  return room;
}

void count_connection_load(SharedStateData& d, std::uint64_t connection, std::size_t requests, std::uint64_t bytes) {
  if (connection == 0) return;
  // Each count goes both to the running total over all batches and to the filling batch's own
  // counts, which follow it if it closes.
  for (ConnectionLoad* load : {&d.queued_per_connection[connection], &d.request_connections[connection]}) {
    load->requests += requests;
    load->bytes += bytes;
  }
}

bool queue_input(SharedStateData& d, InputRequest r, std::uint64_t connection) {
  const std::uint64_t n = r.bytes.size();
  // Connection 0 never joins an earlier input.
  const auto last = connection == 0 ? d.last_input.end() : d.last_input.find(r.tab_id);
  if (last != d.last_input.end() && last->second.connection == connection &&
      last->second.at < d.requests.input_requests.size()) {
    // A join adds bytes only and does not add a request.
    if (!connection_has_room(d, connection, 0, n)) return false;
    InputRequest& joined = d.requests.input_requests[last->second.at];
    joined.bytes.insert(joined.bytes.end(), r.bytes.begin(), r.bytes.end());
    joined.hold.join(std::move(r.hold));
    count_connection_load(d, connection, 0, n);
    return true;
  }
  auto* queue = queue_counted<&PendingRequests::input_requests>(d, r.tab_id, connection, n);
  if (!queue) return false;
  // The size before push_back is the index the new request will have.
  d.last_input.insert_or_assign(r.tab_id, LastInput{connection, queue->size()});
  queue->push_back(std::move(r));
  return true;
}

std::optional<TabHold> hold_input(SharedState& shared, const TabSnapshot& snapshot, std::uint64_t n) {
  // Bytes the event loop still holds unwritten count against the bound without holding anything.
  const std::uint64_t unwritten = snapshot.queued_input ? snapshot.queued_input->load() : 0;
  return shared.input_holds()->take(text_of(snapshot.id), n, unwritten);
}

std::optional<TabHold> hold_change(SharedState& shared, std::string_view tab_id) {
  return shared.change_holds()->take(tab_id, 1);
}

PendingRequests take_pending_requests(SharedState& shared) {
  PendingRequests taken;
  const bool more = shared.data().with([&](SharedStateData& d) {
    // Closed batches go first, oldest first. Returning true has the main loop woken again for the
    // rest.
    if (!d.earlier_requests.empty()) {
      ClosedBatch& oldest = d.earlier_requests.front();
      taken = std::move(oldest.requests);
      release_connections(d, oldest.connections);
      d.earlier_requests.pop_front();
      forget_taken(d.queued, taken);
      return true;
    }
    note_queued(d.queued, d.requests);
    reset_noted(d.queued);
    taken = std::move(d.requests);
    // Release happens before clear_filling empties request_connections.
    release_connections(d, d.request_connections);
    clear_filling(d);
    forget_taken(d.queued, taken);
    return false;
  });
  // The wake comes after the lock is released.
  if (more) wake_main_loop(shared);
  return taken;
}

void drop_waited_changes(SharedState& shared, std::string_view reason) {
  std::vector<NetRequest> net;
  std::vector<NetAllowRequest> allow;
  auto take = [&](PendingRequests& batch) {
    for (NetRequest& r : batch.net_requests) net.push_back(std::move(r));
    for (NetAllowRequest& r : batch.net_allow_requests) allow.push_back(std::move(r));
    batch.net_requests.clear();
    batch.net_allow_requests.clear();
  };
  shared.data().with([&](SharedStateData& d) {
    note_queued(d.queued, d.requests);
    for (ClosedBatch& batch : d.earlier_requests) take(batch.requests);
    take(d.requests);
    // What the summary counted of them goes with them.
    PendingRequests dropped;
    // Swapping into a temporary lets forget_taken see exactly the dropped requests without copying
    // them; swapping back keeps them for settling.
    dropped.net_requests.swap(net);
    dropped.net_allow_requests.swap(allow);
    forget_taken(d.queued, dropped);
    dropped.net_requests.swap(net);
    dropped.net_allow_requests.swap(allow);
    note_queued(d.queued, d.requests);
  });
  const ChangeOutcome stopping{ChangeVerdict::kStopping, std::string(reason)};
  // Promises are settled outside the record's lock.
  for (const NetRequest& r : net) r.promise.settle(stopping);
  for (const NetAllowRequest& r : allow) r.promise.settle(stopping);
}

std::string generate_api_token() { return lib::generate_token(); }

}  // namespace quorvane::daemon_state
