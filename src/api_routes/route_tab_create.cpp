#include "api_routes/route_tab_create.h"

#include "api/tab_key.h"
#include "api_routes/snapshot_view.h"
#include "lib/descriptor_limit.h"
#include "lib/log.h"
#include "model/json_record.h"

namespace quorvane::api_routes {

std::optional<std::string> requested_cwd(std::string_view body) {
  if (body.empty()) return std::nullopt;
  lib::Result<model::JsonValue> parsed = model::parse_json_value(body);
  if (!parsed.ok()) return std::nullopt;
  const model::JsonValue& v = parsed.value();
  if (!v.is_object()) return std::nullopt;
  const auto it = v.find("cwd");
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool room_for_a_tab(std::uint64_t open, std::uint64_t limit) { return open < limit && limit - open >= kTabStartDescriptors; }

void route_post_tabs(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view body) {
  // A tab that could not start for want of descriptors is refused here, not
  // answered as queued and then never seen.
  if (const std::optional<std::uint64_t> open = lib::open_descriptor_count()) {
    const std::uint64_t limit = lib::descriptor_limit();
    if (!room_for_a_tab(*open, limit)) {
      QV_WARN(kTabsLogTarget, kNoDescriptorsLog, *open, limit);
      api::write_json_error(w, 503, kNoDescriptorsForTab);
      return;
    }
  }
  std::optional<std::string> cwd = requested_cwd(body);
  state.data().with([&](daemon_state::SharedStateData& d) {
    QV_INFO(kTabsLogTarget, "API: queueing new tab creation (cwd: {})", cwd ? std::string_view(*cwd) : kInheritWord);
    d.requests.create_requests.push_back(daemon_state::CreateRequest{std::move(cwd)});
  });
  api::write_json_response(w, 200, kQueuedNewBody);
}

void route_delete_tab(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path) {
  const std::optional<api::TabKeyRef> key = api::cut_tab_key(path, {});
  if (!key) {
    api::write_json_error(w, 404, kInvalidTabKey);
    return;
  }
  const bool queued = state.data().with([&](daemon_state::SharedStateData& d) {
    const auto index = resolve_snapshot(d.snapshots, *key);
    if (!index) return false;
    QV_INFO(kTabsLogTarget, "API: closing tab {}", *index);
    d.requests.close_requests.emplace_back(snapshot_id(d.snapshots[*index]));
    return true;
  });
  if (!queued) {
    api::write_json_error(w, 404, kTabNotFound);
    return;
  }
  api::write_json_response(w, 200, kQueuedClosedBody);
}

}  // namespace quorvane::api_routes
