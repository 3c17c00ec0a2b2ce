#include "daemon_state/shared_state.h"

#include "lib/token_file.h"

namespace quorvane::daemon_state {

namespace {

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
  for (const auto& [connection, n] : counts) {
    auto it = d.queued_per_connection.find(connection);
    if (it == d.queued_per_connection.end()) continue;
    it->second = it->second > n ? it->second - n : 0;
    if (it->second == 0) d.queued_per_connection.erase(it);
  }
}

}  // namespace

bool PendingRequests::empty() const {
  bool all_empty = true;
  for_each_queue([&](auto tag) { all_empty = all_empty && queue_empty(this->*decltype(tag)::member); });
  return all_empty;
}

std::size_t PendingRequests::size() const {
  std::size_t n = 0;
  for_each_queue([&](auto tag) { n += queue_size(this->*decltype(tag)::member); });
  return n;
}

SharedState::SharedState(std::size_t active_index)
    : input_holds_(std::make_shared<TabHolds>(kMaxQueuedInputBytes)),
      change_holds_(std::make_shared<TabHolds>(kMaxQueuedChangesPerTab)) {
  data_.with([&](SharedStateData& d) { d.active_index = active_index; });
}

void wake_main_loop(SharedState& shared) { shared.wake_signal()->wake(*shared.activity_counter()); }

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
      d.earlier_requests.push_back(ClosedBatch{std::move(d.requests), std::move(d.request_connections)});
      d.requests = PendingRequests{};
      d.request_connections.clear();
      d.tab_kinds.clear();
      it = d.tab_kinds.end();
    }
  }
  if (it == d.tab_kinds.end()) it = d.tab_kinds.emplace(std::string(tab_id), TabKinds{}).first;
  TabKinds& kinds = it->second;
  if (rank > kinds.latest) kinds.latest = rank;
  if (!free && (!kinds.latest_ordered || rank > *kinds.latest_ordered)) kinds.latest_ordered = rank;
}

bool connection_may_queue(const SharedStateData& d, std::uint64_t connection) {
  if (connection == 0) return true;
  const auto it = d.queued_per_connection.find(connection);
  return it == d.queued_per_connection.end() || it->second < kMaxQueuedRequestsPerConnection;
}

void count_connection_request(SharedStateData& d, std::uint64_t connection) {
  if (connection == 0) return;
  ++d.queued_per_connection[connection];
  ++d.request_connections[connection];
}

std::optional<TabHold> hold_input(SharedState& shared, const TabSnapshot& snapshot, std::uint64_t n) {
  const std::uint64_t unwritten = snapshot.queued_input ? snapshot.queued_input->load() : 0;
  return shared.input_holds()->take(text_of(snapshot.id), n, unwritten);
}

std::optional<TabHold> hold_change(SharedState& shared, std::string_view tab_id) {
  return shared.change_holds()->take(tab_id, 1);
}

PendingRequests take_pending_requests(SharedState& shared) {
  PendingRequests taken;
  const bool more = shared.data().with([&](SharedStateData& d) {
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
    d.requests = PendingRequests{};
    release_connections(d, d.request_connections);
    d.request_connections.clear();
    d.tab_kinds.clear();
    forget_taken(d.queued, taken);
    return false;
  });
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
    dropped.net_requests.swap(net);
    dropped.net_allow_requests.swap(allow);
    forget_taken(d.queued, dropped);
    dropped.net_requests.swap(net);
    dropped.net_allow_requests.swap(allow);
    note_queued(d.queued, d.requests);
  });
  const ChangeOutcome stopping{ChangeVerdict::kStopping, std::string(reason)};
  for (const NetRequest& r : net) r.promise.settle(stopping);
  for (const NetAllowRequest& r : allow) r.promise.settle(stopping);
}

std::string generate_api_token() { return lib::generate_token(); }

}  // namespace quorvane::daemon_state
