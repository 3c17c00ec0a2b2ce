/*
 * Turns a body into an on or off SSH-agent setting, then queues it for a tab found by its id.
 * Under the lock the route first takes a change hold on the tab, then a counted queue slot, and
 * moves the setting and the hold into the queued request. Each failure maps to its own answer: 404
 * for an unknown tab, the tab-full refusal, or the connection-full refusal.
 */
#include "api_routes/route_ssh_agent.h"

#include "api_routes/connection_bound.h"
#include "api_routes/route_net.h"
#include "api_routes/route_tab_create.h"
#include "api_routes/snapshot_view.h"
#include "model/json_record.h"

namespace quorvane::api_routes {
namespace {

constexpr std::string_view kOnBody = "{\"ssh_agent\":true}";
constexpr std::string_view kOffBody = "{\"ssh_agent\":false}";

}  // namespace

// An empty body becomes an empty object: agent on, no key. Only text that fails to parse returns
// none.
std::optional<std::optional<model::SshAgentConfig>> parse_ssh_agent_body(std::string_view body) {
  model::JsonValue v = model::JsonValue::object();
  if (!body.empty()) {
    lib::Result<model::JsonValue> parsed = model::parse_json_value(body);
    if (!parsed.ok()) return std::nullopt;
    v = std::move(parsed).value();
  }
  // On unless "enabled" is a boolean false. Non-object JSON, such as an array, also means on with
  // no key.
  bool enabled = true;
  std::optional<std::string> key;
  if (v.is_object()) {
    if (auto it = v.find("enabled"); it != v.end() && it->is_boolean()) enabled = it->get<bool>();
    if (auto it = v.find("key"); it != v.end() && it->is_string()) key = it->get<std::string>();
  }
  // Off drops any "key" given. For example, {"enabled":false,"key":"x"} gives off.
  if (!enabled) return std::optional<model::SshAgentConfig>{};
  return std::optional<model::SshAgentConfig>{model::SshAgentConfig{std::move(key)}};
}

void route_post_ssh_agent(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                          std::string_view body, std::uint64_t connection) {
  const std::string id = by_id_path_id(path, kSshAgentSuffix);
  auto setting = parse_ssh_agent_body(body);
  if (!setting) {
    api::write_json_error(w, 400, kInvalidJsonBody);
    return;
  }
  // Read before the setting is moved into the request below.
  const bool enabled = setting->has_value();
  enum class Outcome { kNotFound, kTabFull, kConnectionFull, kQueued };
  std::string tab_name;
  const Outcome outcome = state.data().with([&](daemon_state::SharedStateData& d) {
    // The path's id is wrapped as a by-id key so the shared resolver finds the snapshot.
    api::TabKeyRef key;
    key.key = id;
    key.by_id = true;
    const auto index = resolve_snapshot(d.snapshots, key);
    if (!index) return Outcome::kNotFound;
    const daemon_state::TabSnapshot& s = d.snapshots[*index];
    // The name is copied out for the refusal text, which is written after the lock is released.
    tab_name = daemon_state::text_of(s.name);
    std::optional<daemon_state::TabHold> hold = daemon_state::hold_change(state, snapshot_id(s));
    // No hold means the tab's bound on queued changes was reached; nothing is queued.
    if (!hold) return Outcome::kTabFull;
    daemon_state::SshAgentRequest r;
    r.tab_id = std::string(snapshot_id(s));
    auto* queue = daemon_state::queue_counted<&daemon_state::PendingRequests::ssh_agent_requests>(d, r.tab_id,
                                                                                                connection, body.size());
    if (!queue) return Outcome::kConnectionFull;
    // The setting and hold are moved only once a queue slot exists, so every earlier exit leaves
    // them unused.
    r.ssh_agent = std::move(*setting);
    r.hold = std::move(*hold);
    queue->push_back(std::move(r));
    return Outcome::kQueued;
  });
  if (outcome == Outcome::kNotFound) {
    api::write_json_error(w, 404, kTabNotFound);
    return;
  }
  if (outcome == Outcome::kTabFull) {
    refuse_change(w, tab_name, kTabChangesFullCause);
    return;
  }
  if (outcome == Outcome::kConnectionFull) {
    refuse_connection_full(w);
    return;
  }
  api::write_json_response(w, 200, enabled ? kOnBody : kOffBody);
}

}  // namespace quorvane::api_routes
