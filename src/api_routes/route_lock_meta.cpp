/*
 * Handles three setting routes that record a request under the shared-state lock and answer
 * without waiting. Lock reads an optional `on` boolean and toggles when it is absent. It refuses
 * to unlock while the schedule is closed, then writes the flag into the snapshot and resets the
 * cached tabs body. Meta validates one key and optional value, caps distinct keys at kMaxMetaKeys,
 * and queues by tab id. Claude-only overwrites its single slot.
 */
#include "api_routes/route_lock_meta.h"

#include <fmt/format.h>

#include <optional>

#include "api/tab_key.h"
#include "api_routes/route_net.h"
#include "api_routes/route_tab_create.h"
#include "api_routes/route_texts.h"
#include "api_routes/connection_bound.h"
#include "api_routes/snapshot_view.h"
#include "lib/validators.h"
#include "model/json_record.h"
#include "schedule/schedule.h"

namespace quorvane::api_routes {
namespace {

// The boolean member `on` of an object body; none for every other body.
std::optional<bool> on_member(const model::JsonValue& v) {
  if (!v.is_object()) return std::nullopt;
  const auto it = v.find("on");
  if (it == v.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

void route_post_lock(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                     std::string_view body, std::uint64_t connection) {
  std::optional<bool> requested;
  // An empty, unparsable or non-object body, or one without a boolean `on`, leaves the request
  // unset and so asks for a toggle.
  if (!body.empty()) {
    if (auto parsed = model::parse_json_value(body); parsed.ok()) requested = on_member(parsed.value());
  }
  // Only a by-id path yields an id; every other key form gives the empty string.
  const std::string id = by_id_path_id(path, kLockSuffix);
  enum class Outcome { kNotFound, kClosed, kConnectionFull, kDone };
  bool value = false;
  const Outcome outcome = state.data().with([&](daemon_state::SharedStateData& d) {
    daemon_state::TabSnapshot* snap = snapshot_by_id(d.snapshots, id);
    if (snap == nullptr) return Outcome::kNotFound;
    // With no `on` member, a locked tab becomes unlocked and an unlocked one becomes locked.
    value = requested.value_or(!snap->locked);
    // Locking always passes; only an unlock is checked, e.g. {"on":false} on a tab whose schedule
    // is closed answers 423.
    if (!value && snap->schedule && !schedule::schedule_state(*snap->schedule).open) return Outcome::kClosed;
    auto* queue = daemon_state::queue_counted<&daemon_state::PendingRequests::lock_requests>(d, id, connection, body.size());
    if (!queue) return Outcome::kConnectionFull;
    // The flag and cache change only after the queue has accepted the request, so a refused
    // request leaves the listing as it was.
    snap->locked = value;
    d.cached_tabs_body.reset();
    queue->push_back(daemon_state::LockRequest{std::string(id), value});
    return Outcome::kDone;
  });
  switch (outcome) {
    case Outcome::kNotFound: api::write_json_error(w, 404, kTabNotFound); return;
    case Outcome::kClosed: api::write_json_error(w, 423, kScheduleClosed); return;
    case Outcome::kConnectionFull: refuse_connection_full(w); return;
    case Outcome::kDone: break;
  }
  api::write_json_response(w, 200, value ? "{\"locked\":true}" : "{\"locked\":false}");
}

void route_post_meta(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                     std::string_view body, std::uint64_t connection) {
  const std::optional<api::TabKeyRef> key = api::cut_tab_key(path, kMetaSuffix);
  if (!key) {
    api::write_json_error(w, 404, kMissingTabId);
    return;
  }
  // Stays null when parsing fails, so a bad body gets the same 400 as a body without a string key.
  model::JsonValue v;  // null
  if (auto parsed = model::parse_json_value(body); parsed.ok()) v = std::move(parsed).value();
  const auto k = v.is_object() ? v.find("key") : v.end();
  if (!v.is_object() || k == v.end() || !k->is_string()) {
    api::write_json_error(w, 400, kMetaExpected);
    return;
  }
  const auto val = v.find("value");
  // Anything but a string `value` (missing, null or a number) makes the request a removal of the
  // key.
  const bool setting = val != v.end() && val->is_string();
  // A removal checks the key alone: "x" passes every value check.
  auto pair = lib::validate_meta(k->get<std::string>(), setting ? val->get<std::string>() : std::string("x"));
  if (!pair) {
    api::write_json_error(w, 400, pair.error().message);
    return;
  }
  enum class Outcome { kNotFound, kFull, kConnectionFull, kQueued };
  const Outcome outcome = state.data().with([&](daemon_state::SharedStateData& d) {
    const auto index = resolve_snapshot(d.snapshots, *key);
    if (!index) return Outcome::kNotFound;
    const daemon_state::TabSnapshot& s = d.snapshots[*index];
    // Replacing an existing key is allowed at the cap and removals are never refused here; only a
    // seventeenth distinct key is turned down.
    if (setting && s.meta.size() >= kMaxMetaKeys && !s.meta.contains(pair->key)) return Outcome::kFull;
    daemon_state::MetaRequest r;
    r.tab_id = std::string(snapshot_id(s));
    r.key = pair->key;
    if (setting) r.value = pair->value;
    auto* queue =
        daemon_state::queue_counted<&daemon_state::PendingRequests::meta_requests>(d, r.tab_id, connection, body.size());
    if (!queue) return Outcome::kConnectionFull;
    queue->push_back(std::move(r));
    return Outcome::kQueued;
  });
  switch (outcome) {
    case Outcome::kNotFound: api::write_json_error(w, 404, kTabNotFound); return;
    case Outcome::kFull: api::write_json_error(w, 400, fmt::format(fmt::runtime(kMetaFull), kMaxMetaKeys)); return;
    case Outcome::kConnectionFull: refuse_connection_full(w); return;
    case Outcome::kQueued: break;
  }
  api::write_json_response(w, 200, kQueuedMetaBody);
}

void route_post_claude_only(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view body) {
  // Unlike the lock route, an unparsable body here is a 400 and a missing `on` is refused rather
  // than toggled.
  auto parsed = model::parse_json_value(body);
  if (!parsed.ok()) {
    api::write_json_error(w, 400, std::string(kInvalidJsonBodyPrefix) + parsed.error().message);
    return;
  }
  const std::optional<bool> on = on_member(parsed.value());
  if (!on) {
    api::write_json_error(w, 400, kClaudeOnlyRefusal);
    return;
  }
  state.data().with([&](daemon_state::SharedStateData& d) { d.requests.claude_only_request = *on; });
  api::write_json_response(w, 200, kQueuedClaudeOnlyBody);
}

}  // namespace quorvane::api_routes
