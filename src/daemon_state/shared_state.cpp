#include "daemon_state/shared_state.h"

#include "lib/token_file.h"

namespace quorvane::daemon_state {

bool PendingRequests::empty() const {
  return close_requests.empty() && create_requests.empty() && input_requests.empty() && !activate_request &&
         rename_requests.empty() && lock_requests.empty() && schedule_requests.empty() &&
         net_requests.empty() && net_allow_requests.empty() && ssh_agent_requests.empty() &&
         rotate_token_requests.empty() && bg_color_requests.empty() && badge_requests.empty() &&
         context_requests.empty() && limits_requests.empty() && resize_requests.empty() &&
         env_requests.empty() && meta_requests.empty() && status_requests.empty() &&
         !default_limits_request && !claude_only_request && !relay_mode_request && !relay_config_request;
}

SharedState::SharedState(std::size_t active_index) {
  data_.with([&](SharedStateData& d) { d.active_index = active_index; });
}

void wake_main_loop(SharedState& shared) { shared.wake_signal()->wake(*shared.activity_counter()); }

PendingRequests take_pending_requests(SharedState& shared) {
  PendingRequests taken;
  shared.data().with([&](SharedStateData& d) {
    taken = std::move(d.requests);
    d.requests = PendingRequests{};
  });
  return taken;
}

std::string generate_api_token() { return lib::generate_token(); }

}  // namespace quorvane::daemon_state
