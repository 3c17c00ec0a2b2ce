/*
 * Validates a rename: it takes an index from the path and a name from the body, checks the index
 * against the published snapshots under the lock, and queues the rename against that tab's id. The
 * answer is built before the lock and sent only when the request was queued.
 */
#include "api_routes/route_rename.h"

#include "api_routes/connection_bound.h"
#include "api/json_text.h"
#include "api/tab_key.h"
#include "api_routes/snapshot_view.h"
#include "lib/log.h"
#include "lib/text.h"
#include "lib/utf8.h"
#include "model/json_record.h"

namespace quorvane::api_routes {
std::optional<std::uint64_t> rename_index(std::string_view path) {
  // Renaming goes by index only: an id key is no index.
  const std::optional<api::TabKeyRef> key = api::cut_tab_key(path, kRenameSuffix);
  // A path that does not cut, or a by-id key, yields no index and so a 404.
  if (!key || key->by_id) return std::nullopt;
  return api::parse_tab_number(key->key);
}

std::string requested_name(std::string_view body) {
  lib::Result<model::JsonValue> parsed = model::parse_json_value(body);
  // A body that fails to parse as JSON is taken as a plain-text name; whitespace-only text trims
  // to empty and is refused below.
  if (!parsed.ok()) return std::string(lib::trim_ws(lib::utf8_lossy(body)));
  const model::JsonValue& v = parsed.value();
  if (!v.is_object()) return {};
  const auto it = v.find("name");
  if (it == v.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

void route_post_rename(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                       std::string_view body, std::uint64_t connection) {
  const std::optional<std::uint64_t> index = rename_index(path);
  if (!index) {
    api::write_json_error(w, 404, kInvalidTabIndex);
    return;
  }
  std::string name = requested_name(body);
  // An empty name covers an unparsable whitespace body, JSON without a string "name", and
  // "name":"". A JSON name of spaces is not trimmed and passes.
  if (name.empty()) {
    api::write_json_error(w, 400, kMissingName);
    return;
  }
  // The answer is built now because the name is moved into the request inside the lock.
  std::string answer = "{\"name\":" + api::json_string(name) + ",\"renamed\":" + std::to_string(*index) + "}";
  const TabQueued queued = state.data().with([&](daemon_state::SharedStateData& d) {
    // The index is checked against the list as published, so a stale index beyond it is answered
    // with kIndexOutOfRange.
    if (*index >= d.snapshots.size()) return TabQueued::kNoTab;
    daemon_state::RenameRequest r;
    r.tab_id = std::string(snapshot_id(d.snapshots[*index]));
    auto* queue =
        daemon_state::queue_counted<&daemon_state::PendingRequests::rename_requests>(d, r.tab_id, connection, body.size());
    // No queue means this connection's bound on queued requests was reached; nothing is pushed.
    if (!queue) return TabQueued::kConnectionFull;
    // Logged before the name is moved out.
    QV_INFO(kRenameLogTarget, "API: renaming tab {} to {}", *index, name);
    r.name = std::move(name);
    queue->push_back(std::move(r));
    return TabQueued::kQueued;
  });
  if (!answer_unqueued(w, queued, kIndexOutOfRange)) return;
  api::write_json_response(w, 200, answer);
}

}  // namespace quorvane::api_routes
