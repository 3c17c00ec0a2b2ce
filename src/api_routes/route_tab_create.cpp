#include "api_routes/route_tab_create.h"

#include "api_routes/connection_bound.h"
#include "api/tab_key.h"
#include "api_routes/snapshot_view.h"
#include "lib/descriptor_limit.h"
#include "lib/log.h"
#include "model/json_record.h"
#include "model/json_writer.h"
#include "model/uuid.h"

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

std::string queued_new_body(std::string_view id) {
  std::string body;
  model::JsonWriter j(body);
  j.begin_object();
  j.key(kQueuedKey);
  j.string(kQueuedNew);
  j.key(kNewTabIdKey);
  j.string(id);
  j.end_object();
  return body;
}

bool room_for_tabs(std::uint64_t open, std::uint64_t tabs, std::uint64_t limit) {
  if (open >= limit) return false;
  const std::uint64_t free = limit - open;
  if (free < kTabStartDescriptors) return false;
  // Every tab promised before this one (and this one) keeps its own
  // descriptors once started; the reserve stays for the start itself and
  // for the state files.
  return tabs <= (free - kTabStartDescriptors) / kTabDescriptors;
}

void route_post_tabs(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view body,
                     std::uint64_t connection) {
  // A tab that could not start for want of descriptors is refused here, not
  // answered as queued and then never seen. The creations answered before
  // and not started yet count as well: their tabs are still to come.
  const std::uint64_t limit = lib::descriptor_limit();
  std::uint64_t open = 0;
  std::uint64_t promised = 0;
  std::optional<daemon_state::CreationReservation> held =
      state.creation_reservations()->reserve([&](std::uint64_t queued) {
        promised = queued;
        const std::optional<std::uint64_t> counted = lib::open_descriptor_count();
        if (!counted) return true;  // nothing to judge by: as before the count existed
        open = *counted;
        return room_for_tabs(open, queued + 1, limit);
      });
  if (!held) {
    QV_WARN(kTabsLogTarget, kNoDescriptorsLog, open, limit, promised);
    api::write_json_error(w, 503, kNoDescriptorsForTab);
    return;
  }
  std::optional<std::string> cwd = requested_cwd(body);
  // The new tab's id is drawn here, so that the answer can name it: the
  // client acts on the tab with that id, never on whatever else the list
  // grew by meanwhile.
  const std::string id = model::new_uuid_v4();
  const bool queued = state.data().with([&](daemon_state::SharedStateData& d) {
    auto* queue = daemon_state::queue_counted<&daemon_state::PendingRequests::create_requests>(d, std::nullopt,
                                                                                             connection, body.size());
    if (!queue) return false;
    QV_INFO(kTabsLogTarget, "API: queueing new tab creation (cwd: {})", cwd ? std::string_view(*cwd) : kInheritWord);
    queue->push_back(daemon_state::CreateRequest{std::move(cwd), std::move(*held), id});
    return true;
  });
  // A refused creation gives its room back as `held` goes.
  if (!queued) {
    refuse_connection_full(w);
    return;
  }
  api::write_json_response(w, 200, queued_new_body(id));
}

void route_delete_tab(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                      std::uint64_t connection) {
  const std::optional<api::TabKeyRef> key = api::cut_tab_key(path, {});
  if (!key) {
    api::write_json_error(w, 404, kInvalidTabKey);
    return;
  }
  const TabQueued queued = state.data().with([&](daemon_state::SharedStateData& d) {
    const auto index = resolve_snapshot(d.snapshots, *key);
    if (!index) return TabQueued::kNoTab;
    const std::string id(snapshot_id(d.snapshots[*index]));
    auto* queue = daemon_state::queue_counted<&daemon_state::PendingRequests::close_requests>(d, id, connection, 0);
    if (!queue) return TabQueued::kConnectionFull;
    QV_INFO(kTabsLogTarget, "API: closing tab {}", *index);
    queue->push_back(id);
    return TabQueued::kQueued;
  });
  if (!answer_unqueued(w, queued, kTabNotFound)) return;
  api::write_json_response(w, 200, kQueuedClosedBody);
}

}  // namespace quorvane::api_routes
