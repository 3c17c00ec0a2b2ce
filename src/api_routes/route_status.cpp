/*
 * Checks a status POST and, under the shared-state lock, queues one report for a tab that exists,
 * then answers with a small JSON body. parse_status_body turns the body into a StatusBody before
 * any lock is taken. route_post_status then adds the id from the path, confirms the tab is listed
 * and pushes the report onto the status requests counted against the connection.
 */
#include "api_routes/route_status.h"

#include <array>
#include <utility>

#include "api_routes/connection_bound.h"
#include "api_routes/route_net.h"
#include "api_routes/route_tab_create.h"
#include "api_routes/snapshot_view.h"
#include "daemon_state/tab_snapshot.h"
#include "lib/log.h"
#include "model/json_record.h"

namespace quorvane::api_routes {
namespace {

std::optional<std::string> string_member(const model::JsonValue& v, const char* name) {
  const auto it = v.find(name);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> bool_member(const model::JsonValue& v, const char* name) {
  const auto it = v.find(name);
  if (it == v.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::string_view or_dash(const std::optional<std::string>& s) { return s ? std::string_view(*s) : "-"; }

}  // namespace

std::string status_tab_id(std::string_view path) {
  return by_id_path_id(path, kStatusSuffix);
}

lib::Result<StatusBody> parse_status_body(std::string_view body) {
  lib::Result<model::JsonValue> parsed = model::parse_json_value(body);
  if (!parsed.ok()) return lib::make_error(std::string(kInvalidJsonBodyPrefix) + parsed.error().message);
  const model::JsonValue& v = parsed.value();
  // A body that parses but is no object, or whose state is absent or not a string, gets the
  // missing-field error rather than the invalid-word one.
  const std::optional<std::string> state = v.is_object() ? string_member(v, "state") : std::nullopt;
  if (!state) return lib::make_error(std::string(kMissingStateField));
  StatusBody out;
  // Idle is matched before the word table and yields the clear report: the fixed clear label with
  // state kAgentThinking. No optional member is read.
  if (*state == kIdleStateWord) {
    out.clear = true;
    out.report.label = std::string(daemon_state::kClearAgentLabel);
    out.report.state = daemon_state::kAgentThinking;
    return out;
  }
  std::size_t word = 0;
  while (word < std::size(kAgentStateWords) && kAgentStateWords[word] != *state) ++word;
  if (word == std::size(kAgentStateWords)) return lib::make_error(std::string(kInvalidStateWord));
  out.report.state = static_cast<std::uint8_t>(word);
  out.report.label = string_member(v, "label");
  out.report.session_id = string_member(v, "sessionId");
  out.report.agent_kind = string_member(v, "agentKind");
  out.report.plan_mode = bool_member(v, "planMode");
  out.report.daemon = bool_member(v, "daemon");
  return out;
}

void route_post_status(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                       std::string_view body, std::uint64_t connection) {
  const std::string id = status_tab_id(path);
  if (id.empty()) {
    api::write_json_error(w, 404, kMissingTabId);
    return;
  }
  lib::Result<StatusBody> checked = parse_status_body(body);
  if (!checked.ok()) {
    api::write_json_error(w, 400, checked.error().message);
    return;
  }
  StatusBody& sb = checked.value();
  // The parser leaves the report's tab id empty; it is filled from the path only here.
  sb.report.tab_id = std::string(id);
  const TabQueued queued = state.data().with([&](daemon_state::SharedStateData& d) {
    std::size_t pos = 0;
    if (daemon_state::find_snapshot_by_id(d.snapshots, pos, id) == nullptr) return TabQueued::kNoTab;
    auto* queue = daemon_state::queue_counted<&daemon_state::PendingRequests::status_requests>(d, sb.report.tab_id,
                                                                                             connection, body.size());
    if (!queue) return TabQueued::kConnectionFull;
    // Logged before the push below moves the report out, since the log reads its members. The
    // clear report is never logged.
    if (!sb.clear) {
      QV_INFO(kStatusLogTarget, kSetStatusLogLine, id, kAgentStateWords[sb.report.state], or_dash(sb.report.session_id),
              or_dash(sb.report.agent_kind));
    }
    queue->push_back(std::move(sb.report));
    return TabQueued::kQueued;
  });
  // answer_unqueued deals with the missing tab and the full connection; the success body follows
  // only when it returns true. sb.clear is still readable because only sb.report was moved.
  if (!answer_unqueued(w, queued, kTabNotFound)) return;
  api::write_json_response(w, 200, sb.clear ? kStatusClearedBody : kStatusOkBody);
}

}  // namespace quorvane::api_routes
