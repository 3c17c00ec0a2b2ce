#include "api_routes/route_tokens.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <system_error>

#include "api/json_text.h"
#include "api_routes/connection_bound.h"
#include "lib/durable_write.h"

namespace quorvane::api_routes {
namespace {

// Held by a reset from the file write to the live token: concurrent resets
// take turns, so the token left in api.token is always the live one.
std::mutex& reset_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

void route_post_master_token_reset(api::ResponseWriter& w, daemon_state::SharedState& state,
                                   const std::filesystem::path& token_dir) {
  const std::string token = daemon_state::generate_api_token();
  std::lock_guard<std::mutex> turn(reset_mutex());
  std::error_code ec;
  std::filesystem::create_directories(token_dir, ec);  // a failure shows in the write below
  // The new token goes live only once it is durable: after a failure the
  // old token and the old file both stay as they were.
  if (lib::Status st = lib::write_file_durable(token_dir / kTokenFileName, token, lib::DurableErrorText::kSystemOnly);
      !st) {
    api::write_json_error(w, 500, fmt::format(fmt::runtime(kPersistTokenFailed), st.error().message));
    return;
  }
  // The generation is raised with the token, so that whoever looks at it
  // after the change sees it raised.
  state.data().with([&](daemon_state::SharedStateData& d) {
    d.master_token = token;
    state.credential_generation().fetch_add(1);
  });
  state.credential_watchers().tell();
  api::write_json_response(w, 200, "{\"token\":" + api::json_string(token) + "}");
}

void route_post_rotate_tokens(api::ResponseWriter& w, daemon_state::SharedState& state, std::uint64_t connection) {
  // One request of its connection, counted once however many tabs it
  // queues for; refused whole, nothing revoked, when the connection is full.
  const std::optional<std::size_t> revoked = state.data().with([&](daemon_state::SharedStateData& d) {
    if (!daemon_state::connection_has_room(d, connection, 1, 0)) return std::optional<std::size_t>();
    std::size_t count = 0;
    for (daemon_state::TabSnapshot& s : d.snapshots) {
      const bool had = (s.share_token_rw && !s.share_token_rw->empty()) ||
                       (s.share_token_ro && !s.share_token_ro->empty());
      if (had) {
        s.share_token_rw = daemon_state::make_shared_text(std::string());
        s.share_token_ro = daemon_state::make_shared_text(std::string());
        ++count;
      }
      if (s.id) {
        daemon_state::queue_for<&daemon_state::PendingRequests::rotate_token_requests>(d, *s.id).emplace_back(*s.id);
      }
    }
    daemon_state::count_connection_load(d, connection, 1, 0);
    d.cached_tabs_body.reset();
    state.snapshot_generation()->fetch_add(1);
    state.credential_generation().fetch_add(1);
    return std::optional<std::size_t>(count);
  });
  if (!revoked) {
    refuse_connection_full(w);
    return;
  }
  state.credential_watchers().tell();
  api::write_json_response(w, 200, "{\"revoked\":" + std::to_string(*revoked) + "}");
}

}  // namespace quorvane::api_routes
