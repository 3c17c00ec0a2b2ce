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

}  // namespace

bool PendingRequests::empty() const {
  bool all_empty = true;
  for_each_queue([&](auto tag) { all_empty = all_empty && queue_empty(this->*decltype(tag)::member); });
  return all_empty;
}

SharedState::SharedState(std::size_t active_index)
    : input_holds_(std::make_shared<TabHolds>(kMaxQueuedInputBytes)),
      change_holds_(std::make_shared<TabHolds>(kMaxQueuedChangesPerTab)) {
  data_.with([&](SharedStateData& d) { d.active_index = active_index; });
}

void wake_main_loop(SharedState& shared) { shared.wake_signal()->wake(*shared.activity_counter()); }

void start_tab_request(SharedStateData& d, std::string_view tab_id, std::size_t rank) {
  auto it = d.tab_kinds.find(tab_id);
  if (it != d.tab_kinds.end() && rank < it->second) {
    // Queued here it would apply before what the tab was asked first.
    d.earlier_requests.push_back(std::move(d.requests));
    d.requests = PendingRequests{};
    d.tab_kinds.clear();
    it = d.tab_kinds.end();
  }
  if (it == d.tab_kinds.end()) {
    d.tab_kinds.emplace(std::string(tab_id), rank);
  } else {
    it->second = rank;
  }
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
      taken = std::move(d.earlier_requests.front());
      d.earlier_requests.pop_front();
      return true;
    }
    taken = std::move(d.requests);
    d.requests = PendingRequests{};
    d.tab_kinds.clear();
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
    for (PendingRequests& batch : d.earlier_requests) take(batch);
    take(d.requests);
  });
  const ChangeOutcome stopping{ChangeVerdict::kStopping, std::string(reason)};
  for (const NetRequest& r : net) r.promise.settle(stopping);
  for (const NetAllowRequest& r : allow) r.promise.settle(stopping);
}

std::string generate_api_token() { return lib::generate_token(); }

}  // namespace quorvane::daemon_state
