/*
 * Queues raw input bytes for one tab. The path's key is resolved against the published snapshots
 * under the shared-state lock, and a locked tab is refused. The bytes are counted against the
 * tab's input bound through a hold and queued by tab id, with a bound per connection. The outcome
 * chosen under the lock becomes an HTTP answer only after the lock is released, and success
 * reports the byte count.
 */
#include "api_routes/route_input.h"

#include <chrono>

#include "api/tab_key.h"
#include "api_routes/connection_bound.h"
#include "api_routes/route_tab_create.h"
#include "api_routes/snapshot_view.h"
#include "lib/log.h"
#include "lib/log_repeats.h"

namespace quorvane::api_routes {
namespace {

enum class Outcome { Queued, NotFound, Locked, Full, ConnectionFull };

}  // namespace

void route_post_input(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                      std::string body, std::uint64_t connection) {
  const std::optional<api::TabKeyRef> key = api::cut_tab_key(path, kInputSuffix);
  if (!key) {
    api::write_json_error(w, 404, kInvalidTabKey);
    return;
  }
  // The size is taken before the body is copied and emptied; it is what the 200 answer, the logs
  // and the hold all use.
  const std::size_t sent = body.size();
  std::vector<std::uint8_t> bytes(body.begin(), body.end());
  // Empties the string now that its bytes are copied out into the vector.
  body = std::string();
  const Outcome outcome = state.data().with([&](daemon_state::SharedStateData& d) {
    const auto index = resolve_snapshot(d.snapshots, *key);
    if (!index) return Outcome::NotFound;
    const daemon_state::TabSnapshot& s = d.snapshots[*index];
    if (lock_reason_at(s, std::chrono::system_clock::now())) return Outcome::Locked;
    // Counted in the tab's bound until they reach its event loop, also
    // while they wait behind a rebuild of the tab.
    std::optional<daemon_state::TabHold> hold = daemon_state::hold_input(state, s, sent);
    if (!hold) {
      lib::warn_repeated(kInputLogTarget, kInputFullKind,
                         fmt::format(fmt::runtime(kInputRefusedLog), sent, *index, daemon_state::kInputQueueFull));
      return Outcome::Full;
    }
    daemon_state::InputRequest r;
    r.tab_id = std::string(snapshot_id(s));
    r.bytes = std::move(bytes);
    r.hold = std::move(*hold);
    if (!daemon_state::queue_input(d, std::move(r), connection)) return Outcome::ConnectionFull;
    QV_INFO(kInputLogTarget, "API: sending {} bytes of input to tab {}", sent, *index);
    return Outcome::Queued;
  });
  switch (outcome) {
    case Outcome::NotFound: api::write_json_error(w, 404, kTabNotFound); return;
    case Outcome::Locked: api::write_json_error(w, 403, kTabLocked); return;
    case Outcome::Full: api::write_json_error(w, 503, daemon_state::kInputQueueFull); return;
    case Outcome::ConnectionFull: refuse_connection_full(w); return;
    case Outcome::Queued: break;
  }
  api::write_json_response(w, 200, "{\"sent\":" + std::to_string(sent) + "}");
}

}  // namespace quorvane::api_routes
