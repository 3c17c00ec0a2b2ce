/*
 * Parses and records resource-limit requests. parse_limits_body turns a JSON body into a
 * LimitsPatch, and both routes share it. It drops members of the wrong type or range, then refuses
 * a patch with nothing set or with a memory size that lib::parse_memory_size rejects. The default
 * route stores the patch in its single slot. The per-tab route resolves the tab under the
 * shared-state lock and appends to the limits queue by tab id, with a bound per connection.
 */
#include "api_routes/route_limits.h"

#include <limits>

#include "api_routes/connection_bound.h"
#include "api/tab_key.h"
#include "api_routes/route_tab_create.h"
#include "api_routes/snapshot_view.h"
#include "lib/validators.h"
#include "model/json_record.h"

namespace quorvane::api_routes {
namespace {

// A JSON integer from 0 up to `max`, else none.
std::optional<std::uint64_t> whole_number(const model::JsonValue& v, std::uint64_t max) {
  std::uint64_t n = 0;
  // Unsigned and non-negative signed JSON integers are accepted: 50 passes, while -5 and 2.5 fall
  // to the else and give none.
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    n = static_cast<std::uint64_t>(v.get<std::int64_t>());
  } else {
    return std::nullopt;
  }
  // The cap lets the CPU quota turn down 4294967296, one past 32 bits, instead of truncating it in
  // the cast below.
  if (n > max) return std::nullopt;
  return n;
}

}  // namespace

lib::Result<daemon_state::LimitsPatch> parse_limits_body(std::string_view body) {
  lib::Result<model::JsonValue> parsed = model::parse_json_value(body);
  if (!parsed.ok()) return lib::make_error(std::string(kInvalidJsonBodyPrefix) + parsed.error().message);
  daemon_state::LimitsPatch patch;
  const model::JsonValue& v = parsed.value();
  // Valid JSON that is not an object leaves the patch empty, so it ends in the nothing-to-limit
  // error below.
  if (v.is_object()) {
    if (auto it = v.find("clear"); it != v.end() && it->is_boolean()) patch.clear = it->get<bool>();
    if (auto it = v.find("memory_max"); it != v.end() && it->is_string()) patch.memory_max = it->get<std::string>();
    if (auto it = v.find("cpu_quota_percent"); it != v.end()) {
      if (auto n = whole_number(*it, std::numeric_limits<std::uint32_t>::max())) {
        patch.cpu_quota_percent = static_cast<std::uint32_t>(*n);
      }
    }
    if (auto it = v.find("tasks_max"); it != v.end()) {
      // An out-of-range or non-integer tasks_max leaves the member empty, the same as when it is
      // missing.
      patch.tasks_max = whole_number(*it, std::numeric_limits<std::uint64_t>::max());
    }
  }
  if (!patch.memory_max && !patch.cpu_quota_percent && !patch.tasks_max && !patch.clear) {
    return lib::make_error(std::string(kNothingToLimit));
  }
  // Checked also with clear: a request is refused whole or taken whole.
  if (patch.memory_max && !lib::parse_memory_size(*patch.memory_max)) {
    return lib::make_error(std::string(kBadMemoryMax));
  }
  return patch;
}

void route_post_default_limits(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view body) {
  auto patch = parse_limits_body(body);
  if (!patch.ok()) {
    api::write_json_error(w, 400, patch.error().message);
    return;
  }
  state.data().with(
      [&](daemon_state::SharedStateData& d) { d.requests.default_limits_request = std::move(patch).value(); });
  api::write_json_response(w, 200, kQueuedDefaultLimitsBody);
}

void route_post_limits(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                       std::string_view body, std::uint64_t connection) {
  const std::optional<api::TabKeyRef> ref = api::cut_tab_key(path, kLimitsSuffix);
  if (!ref) {
    api::write_json_error(w, 404, kMissingTabId);
    return;
  }

  auto patch = parse_limits_body(body);
  if (!patch.ok()) {
    api::write_json_error(w, 400, patch.error().message);
    return;
  }
  const TabQueued queued = state.data().with([&](daemon_state::SharedStateData& d) {
    const auto index = resolve_snapshot(d.snapshots, *ref);
    if (!index) return TabQueued::kNoTab;
    daemon_state::LimitsRequest r;
    r.tab_id = std::string(snapshot_id(d.snapshots[*index]));
    auto* queue =
        daemon_state::queue_counted<&daemon_state::PendingRequests::limits_requests>(d, r.tab_id, connection, body.size());
    // A full per-connection queue is refused before the patch is moved, so nothing is queued.
    if (!queue) return TabQueued::kConnectionFull;
    r.patch = std::move(patch).value();
    queue->push_back(std::move(r));
    return TabQueued::kQueued;
  });
  if (!answer_unqueued(w, queued, kTabNotFound)) return;
  api::write_json_response(w, 200, kQueuedLimitsBody);
}

}  // namespace quorvane::api_routes
