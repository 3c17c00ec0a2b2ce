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

std::optional<TabHold> hold_input(SharedState& shared, const TabSnapshot& snapshot, std::uint64_t n) {
  const std::uint64_t unwritten = snapshot.queued_input ? snapshot.queued_input->load() : 0;
  return shared.input_holds()->take(text_of(snapshot.id), n, unwritten);
}

std::optional<TabHold> hold_change(SharedState& shared, std::string_view tab_id) {
  return shared.change_holds()->take(tab_id, 1);
}

PendingRequests take_pending_requests(SharedState& shared) {
  PendingRequests taken;
  shared.data().with([&](SharedStateData& d) {
    taken = std::move(d.requests);
    d.requests = PendingRequests{};
  });
  return taken;
}

void drop_waited_changes(SharedState& shared, std::string_view reason) {
  std::vector<NetRequest> net;
  std::vector<NetAllowRequest> allow;
  shared.data().with([&](SharedStateData& d) {
    net.swap(d.requests.net_requests);
    allow.swap(d.requests.net_allow_requests);
  });
  const ChangeOutcome stopping{ChangeVerdict::kFailed, std::string(reason)};
  for (const NetRequest& r : net) r.promise.settle(stopping);
  for (const NetAllowRequest& r : allow) r.promise.settle(stopping);
}

std::string generate_api_token() { return lib::generate_token(); }

}  // namespace quorvane::daemon_state
