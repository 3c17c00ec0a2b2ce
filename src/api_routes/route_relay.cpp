/*
 * Shows the live relay settings and turns two POST bodies into pending requests stored in the
 * shared state under its lock. Both POST routes answer "queued" at once and leave applying the
 * change to the main loop.
 */
#include "api_routes/route_relay.h"

#include <optional>
#include <string>
#include <utility>

#include "api_routes/route_texts.h"
#include "lib/process_flags.h"
#include "lib/relay_target.h"
#include "model/json_record.h"
#include "model/json_writer.h"

namespace quorvane::api_routes {

void route_relay_config_get(api::ResponseWriter& w) {
  // Read in this order: egress flag, target, mode flag.
  const bool egress = lib::relay_egress_flag().load();
  const std::optional<lib::RelayTarget> target = lib::relay_config_snapshot();
  const bool mode = lib::relay_forced().load();
  // The JSON is built by hand; only the target URL passes through the string escaper, and the
  // booleans are fixed words.
  std::string body = "{\"egress\":";
  body += egress ? "true" : "false";
  body += ",\"mode\":";
  body += mode ? "true" : "false";
  body += ",\"target\":";
  // Without a configured target the member is JSON null rather than omitted.
  if (target) {
    model::append_json_string(body, target->url);
  } else {
    body += "null";
  }
  body += '}';
  api::write_json_response(w, 200, body);
}

void route_relay_config_set(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view body) {
  lib::Result<model::JsonValue> parsed = model::parse_json_value(body);
  if (!parsed.ok()) {
    api::write_json_error(w, 400, std::string(kInvalidJsonBodyPrefix) + parsed.error().message);
    return;
  }
  const model::JsonValue& v = parsed.value();
  daemon_state::RelayConfigRequest request;
  // Non-object JSON or absent and mistyped members still queue a request with the unset fields.
  if (v.is_object()) {
    if (const auto it = v.find("endpoint"); it != v.end() && it->is_string()) request.endpoint = it->get<std::string>();
    if (const auto it = v.find("egress"); it != v.end() && it->is_boolean()) request.egress = it->get<bool>();
  }
  // This assignment replaces any config request still waiting, so the last one posted before the
  // main loop's step wins.
  state.data().with([&](daemon_state::SharedStateData& d) { d.requests.relay_config_request = std::move(request); });
  api::write_json_response(w, 200, kRelayConfigQueuedBody);
}

void route_relay_mode_set(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view body) {
  lib::Result<model::JsonValue> parsed = model::parse_json_value(body);
  if (!parsed.ok()) {
    api::write_json_error(w, 400, std::string(kInvalidJsonBodyPrefix) + parsed.error().message);
    return;
  }
  const model::JsonValue& v = parsed.value();
  std::optional<bool> on;
  if (v.is_object()) {
    if (const auto it = v.find("on"); it != v.end() && it->is_boolean()) on = it->get<bool>();
  }
  // A missing "on", or one that is not a boolean, is refused with 400 and nothing is queued.
  if (!on) {
    api::write_json_error(w, 400, kProvideOnBool);
    return;
  }
  // As with the config request, a newer mode request overwrites one not yet applied.
  state.data().with([&](daemon_state::SharedStateData& d) { d.requests.relay_mode_request = *on; });
  api::write_json_response(w, 200, kRelayModeQueuedBody);
}

}  // namespace quorvane::api_routes
