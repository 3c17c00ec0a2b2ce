// What one connection may have queued for the main loop and not taken yet
// is bounded (daemon_state::kMaxQueuedRequestsPerConnection): a route works
// on the record through with_room_to_queue, passes its connection to
// queue_for, and a request beyond the bound is answered with the refusal.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "api/writers.h"
#include "daemon_state/shared_state.h"

namespace quorvane::api_routes {

inline constexpr std::string_view kQueueLogTarget = "quorvane::api::queue";
// The kind under which such refusals are counted in the log.
inline constexpr std::string_view kConnectionFullKind = "connection-queue-full";
// Logged once per interval with a count (placeholder: the cause).
inline constexpr std::string_view kConnectionFullLog = "API: refusing a request: {}";

// 503 with daemon_state::kConnectionQueueFull; the refusal is logged once
// per interval with a count, as a client can repeat it at will.
void refuse_connection_full(api::ResponseWriter& w);

// Runs `f` on the record, under its lock, when `connection` may queue one
// more request, and returns what it returns; otherwise answers the request
// with refuse_connection_full and returns none.
template <class F>
auto with_room_to_queue(api::ResponseWriter& w, daemon_state::SharedState& state, std::uint64_t connection, F&& f)
    -> std::optional<std::invoke_result_t<F&, daemon_state::SharedStateData&>> {
  std::optional<std::invoke_result_t<F&, daemon_state::SharedStateData&>> out;
  const bool room = state.data().with([&](daemon_state::SharedStateData& d) {
    if (!daemon_state::connection_may_queue(d, connection)) return false;
    out.emplace(f(d));
    return true;
  });
  if (!room) refuse_connection_full(w);
  return out;
}

}  // namespace quorvane::api_routes
