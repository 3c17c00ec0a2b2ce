/*
 * Serves the global and per-tab environment maps. A POST parses a set/unset update, checks it
 * against the limits of the map as it will stand once every change already queued for that map is
 * applied, and queues an EnvRequest. The check and the push happen inside one `with` call on the
 * shared state, so no other request can queue between them. A GET returns the map with every value
 * masked except boolean-looking ones. register_env_routes binds the four handlers to the route
 * table, each holding the shared state pointer.
 */
#include "api_routes/route_env.h"

#include <optional>

#include "api_routes/connection_bound.h"
#include "api_routes/route_tab_create.h"
#include "api_routes/route_texts.h"
#include "api_routes/snapshot_view.h"
#include "model/json_record.h"
#include "lib/env_limits.h"
#include "lib/text.h"
#include "model/json_writer.h"

namespace quorvane::api_routes {
namespace {

// Only these spellings pass unmasked: "TRUE" and "False" do, "yes" and "2" do not.
bool shown_plain(std::string_view value) {
  return value == "0" || value == "1" || lib::ascii_iequals(value, "true") || lib::ascii_iequals(value, "false");
}

// Written through the JSON writer so keys and values are escaped; the map is ordered, so members
// come out in key byte order.
std::string masked_object(const EnvMap& env) {
  std::string out;
  model::JsonWriter w(out);
  w.begin_object();
  for (const auto& [k, v] : env_map_entries(env)) {
    w.key(k);
    w.string(v);
  }
  w.end_object();
  return out;
}

// `vars` as the main loop will find it: with every queued change of the
// same map (no tab id: the global one) applied in order.
EnvMap with_queued_changes(EnvMap vars, daemon_state::SharedStateData& d, const std::optional<std::string>& tab_id) {
  daemon_state::note_queued(d.queued, d.requests);
  daemon_state::apply_queued_env(d.queued, tab_id, vars);
  return vars;
}

// Why `update` must not be queued onto `before` (the map with what is
// already queued), or none.
std::optional<std::string> refusal(const EnvMap& before, const EnvUpdate& update, std::string_view which) {
  // The update is tried on a copy, leaving `before` intact so the limit check can compare the old
  // map with the new one.
  EnvMap after = before;
  lib::apply_env_change(after, update.set, update.unset);
  return lib::env_change_refusal(before, after, update.set, which);
}

}  // namespace

EnvMap env_map_entries(const EnvMap& env) {
  EnvMap out;
  // Example: {"DEBUG":"1","TOKEN":"abc"} becomes {"DEBUG":"1","TOKEN":"******"}.
  for (const auto& [k, v] : env) out.emplace(k, shown_plain(v) ? v : std::string(kMaskedEnvValue));
  return out;
}

lib::Result<EnvUpdate> parse_env_update(std::string_view body) {
  lib::Result<model::JsonValue> parsed = model::parse_json_value(body);
  // Only JSON that does not parse is an error; its message is kept after the prefix.
  if (!parsed.ok()) return lib::make_error(std::string(kInvalidJsonBodyPrefix) + parsed.error().message);
  const model::JsonValue& v = parsed.value();
  EnvUpdate update;
  // A valid value that is not an object, such as an array or a number, gives an empty update and
  // no error; so does an object with neither member.
  if (!v.is_object()) return update;
  if (auto it = v.find("set"); it != v.end() && it->is_object()) {
    for (auto m = it->begin(); m != it->end(); ++m) {
      // Non-string members are skipped silently: {"set":{"A":"x","B":2}} sets only A.
      if (m->is_string()) update.set.emplace(m.key(), m->get<std::string>());
    }
  }
  if (auto it = v.find("unset"); it != v.end() && it->is_array()) {
    for (const auto& e : *it) {
      // Non-string elements are skipped; order and repeats of the string ones are kept.
      if (e.is_string()) update.unset.push_back(e.get<std::string>());
    }
  }
  return update;
}

void route_post_global_env(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view body,
                           const GlobalEnvReader& read_global, std::uint64_t connection) {
  auto update = parse_env_update(body);
  if (!update.ok()) {
    api::write_json_error(w, 400, update.error().message);
    return;
  }
  // Read before the state lock: the global map has its own.
  const EnvMap global = read_global ? read_global() : EnvMap{};
  // Checked and queued under one lock, so two changes that each fit cannot
  // pass together when they do not.
  enum class Outcome { kQueued, kTooLarge, kConnectionFull };
  std::string too_large;
  const Outcome outcome = state.data().with([&](daemon_state::SharedStateData& d) {
    // With no tab id the global queue is selected, so the check sees the global map plus every
    // global change still waiting.
    const EnvMap before = with_queued_changes(global, d, std::nullopt);
    if (auto why = refusal(before, update.value(), lib::kGlobalEnvVars)) {
      too_large = std::move(*why);
      return Outcome::kTooLarge;
    }
    // A null queue means this connection may queue no more; the body's size is passed with the
    // count.
    auto* queue = daemon_state::queue_counted<&daemon_state::PendingRequests::env_requests>(d, std::nullopt,
                                                                                          connection, body.size());
    if (!queue) return Outcome::kConnectionFull;
    daemon_state::EnvRequest r;
    r.set = std::move(update.value().set);
    r.unset = std::move(update.value().unset);
    queue->push_back(std::move(r));
    return Outcome::kQueued;
  });
  // Each Outcome value has its case and each case returns.
  switch (outcome) {
    case Outcome::kTooLarge: api::write_json_error(w, 400, too_large); return;
    case Outcome::kConnectionFull: refuse_connection_full(w); return;
    case Outcome::kQueued: api::write_json_response(w, 200, kQueuedEnvBody); return;
  }
}

void route_get_global_env(api::ResponseWriter& w, const GlobalEnvReader& read_global) {
  api::write_json_response(w, 200, masked_object(read_global ? read_global() : EnvMap{}));
}

void route_post_tab_env(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                        std::string_view body, std::uint64_t connection) {
  // Without a tab key before /env the answer is 404, given before the body is looked at.
  const auto ref = api::cut_tab_key(path, kEnvSuffix);
  if (!ref) {
    api::write_json_error(w, 404, kMissingTabId);
    return;
  }
  // Parsed before the lock; an unknown tab is answered before a bad body.
  auto update = parse_env_update(body);
  enum class Outcome { kQueued, kNoTab, kBadBody, kTooLarge, kConnectionFull };
  std::string too_large;
  const Outcome outcome = state.data().with([&](daemon_state::SharedStateData& d) {
    const auto index = resolve_snapshot(d.snapshots, *ref);
    if (!index) return Outcome::kNoTab;
    if (!update.ok()) return Outcome::kBadBody;
    daemon_state::EnvRequest r;
    // The request carries the resolved snapshot's own id rather than the key from the path, so it
    // and the already-queued changes for this tab refer to one id.
    r.tab_id = std::string(snapshot_id(d.snapshots[*index]));
    // Starts from the tab's own map, not the global one; only changes queued under this tab id are
    // applied to it.
    const EnvMap before = with_queued_changes(d.snapshots[*index].tab_env, d, r.tab_id);
    if (auto why = refusal(before, update.value(), lib::kTabEnvVars)) {
      too_large = std::move(*why);
      return Outcome::kTooLarge;
    }
    auto* queue = daemon_state::queue_counted<&daemon_state::PendingRequests::env_requests>(d, *r.tab_id, connection,
                                                                                          body.size());
    if (!queue) return Outcome::kConnectionFull;
    r.set = std::move(update.value().set);
    r.unset = std::move(update.value().unset);
    queue->push_back(std::move(r));
    return Outcome::kQueued;
  });
  switch (outcome) {
    case Outcome::kNoTab:
      api::write_json_error(w, 404, kTabNotFound);
      return;
    case Outcome::kBadBody:
      // update holds an error here, since kBadBody is returned only when parsing failed.
      api::write_json_error(w, 400, update.error().message);
      return;
    case Outcome::kTooLarge:
      api::write_json_error(w, 400, too_large);
      return;
    case Outcome::kConnectionFull:
      refuse_connection_full(w);
      return;
    case Outcome::kQueued:
      api::write_json_response(w, 200, kQueuedEnvBody);
      return;
  }
}

void route_get_tab_env(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path) {
  const auto ref = api::cut_tab_key(path, kEnvSuffix);
  if (!ref) {
    api::write_json_error(w, 404, kMissingTabId);
    return;
  }
  // The map is serialized inside the lock, so the snapshot is not touched after the lock is
  // released.
  const std::optional<std::string> body = state.data().with([&](daemon_state::SharedStateData& d) {
    const auto index = resolve_snapshot(d.snapshots, *ref);
    if (!index) return std::optional<std::string>();
    return std::optional<std::string>(masked_object(d.snapshots[*index].tab_env));
  });
  if (!body) {
    api::write_json_error(w, 404, kTabNotFound);
    return;
  }
  api::write_json_response(w, 200, *body);
}

void register_env_routes(api::RouteTable& table, std::shared_ptr<daemon_state::SharedState> state,
                         GlobalEnvReader read_global) {
  using api::ResponseWriter;
  using api::RouteCall;
  using api::RouteId;
  table.set(RouteId::PostGlobalEnv, [state, read_global](ResponseWriter& w, RouteCall& c) {
    route_post_global_env(w, *state, c.req.body, read_global, c.connection);
  });
  // read_global is moved into this handler only after the POST handler above has taken its copy;
  // swapping the two set calls would leave the POST handler an empty reader.
  table.set(RouteId::GetGlobalEnv, [read_global = std::move(read_global)](ResponseWriter& w, RouteCall&) {
    route_get_global_env(w, read_global);
  });
  table.set(RouteId::PostTabEnv,
            [state](ResponseWriter& w, RouteCall& c) {
              route_post_tab_env(w, *state, c.req.path, c.req.body, c.connection);
            });
  table.set(RouteId::GetTabEnv,
            [state](ResponseWriter& w, RouteCall& c) { route_get_tab_env(w, *state, c.req.path); });
}

}  // namespace quorvane::api_routes
