/*
 * Reads a resize body into either a pinned size or a clear, refusing bad sizes before any lock is
 * taken. The route then resolves the tab key under the lock and queues a resize request carrying
 * the tab's id and the pin, counted against the connection's bound.
 */
#include "api_routes/route_resize.h"

#include <fmt/format.h>

#include "api_routes/connection_bound.h"
#include "api/tab_key.h"
#include "api_routes/route_tab_create.h"
#include "api_routes/route_texts.h"
#include "api_routes/snapshot_view.h"
#include "model/json_record.h"

namespace quorvane::api_routes {
namespace {

// cols must be at least 2 and rows at least 1. 65535 is the largest value a std::uint16_t holds,
// so the final cast cannot wrap.
constexpr std::uint64_t kMinCols = 2;
constexpr std::uint64_t kMinRows = 1;
constexpr std::uint64_t kMaxSide = 65535;

// A JSON integer (no fraction, no sign) within [lo, kMaxSide].
std::optional<std::uint16_t> side(const model::JsonValue& obj, const char* name, std::uint64_t lo) {
  const auto it = obj.find(name);
  if (it == obj.end()) return std::nullopt;
  std::uint64_t n = 0;
  // Accepts unsigned integers and non-negative signed ones; fractions, strings, booleans and
  // negative numbers give none.
  if (it->is_number_unsigned()) {
    n = it->get<std::uint64_t>();
  } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    n = static_cast<std::uint64_t>(it->get<std::int64_t>());
  } else {
    return std::nullopt;
  }
  // Out-of-range sides also give none. For example, cols = 1 leads to kResizeBadSize in the
  // caller.
  if (n < lo || n > kMaxSide) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

}  // namespace

lib::Result<std::optional<std::pair<std::uint16_t, std::uint16_t>>> parse_resize_body(std::string_view body) {
  lib::Result<model::JsonValue> parsed = model::parse_json_value(body);
  if (!parsed.ok()) return lib::make_error(std::string(kInvalidJsonBodyPrefix) + parsed.error().message);
  const model::JsonValue& v = parsed.value();
  if (!v.is_object()) return lib::make_error(std::string(kResizeBadSize));
  // clear:true wins even when cols and rows are given; clear:false is ignored and sizes are still
  // required.
  if (const auto it = v.find("clear"); it != v.end() && it->is_boolean() && it->get<bool>()) {
    return std::optional<std::pair<std::uint16_t, std::uint16_t>>();
  }
  const auto cols = side(v, "cols", kMinCols);
  const auto rows = side(v, "rows", kMinRows);
  if (!cols || !rows) return lib::make_error(std::string(kResizeBadSize));
  // The second, tighter bound: cols 2000 with rows 50 passes the per-side check, then is refused
  // as "pinned size 2000x50 too large: at most 1024 columns and as many rows".
  if (*cols > kMaxPinnedSide || *rows > kMaxPinnedSide) {
    return lib::make_error(fmt::format(fmt::runtime(kResizeTooLarge), *cols, *rows, kMaxPinnedSide));
  }
  return std::optional<std::pair<std::uint16_t, std::uint16_t>>(std::make_pair(*cols, *rows));
}

void route_post_resize(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                       std::string_view body, std::uint64_t connection) {
  const std::optional<api::TabKeyRef> key = api::cut_tab_key(path, kResizeSuffix);
  if (!key) {
    api::write_json_error(w, 404, kMissingTabId);
    return;
  }
  // The body is judged before the lock, so a malformed body is answered 400 without touching the
  // shared state.
  auto size = parse_resize_body(body);
  if (!size) {
    api::write_json_error(w, 400, size.error().message);
    return;
  }
  const TabQueued queued = state.data().with([&](daemon_state::SharedStateData& d) {
    const auto index = resolve_snapshot(d.snapshots, *key);
    if (!index) return TabQueued::kNoTab;
    daemon_state::ResizeRequest r;
    r.tab_id = std::string(snapshot_id(d.snapshots[*index]));
    // A clear leaves pin false and cols and rows at their defaults.
    if (*size) {
      r.pin = true;
      r.cols = (*size)->first;
      r.rows = (*size)->second;
    }
    auto* queue =
        daemon_state::queue_counted<&daemon_state::PendingRequests::resize_requests>(d, r.tab_id, connection, body.size());
    if (!queue) return TabQueued::kConnectionFull;
    queue->push_back(std::move(r));
    return TabQueued::kQueued;
  });
  if (!answer_unqueued(w, queued, kTabNotFound)) return;
  api::write_json_response(w, 200, kQueuedResizeBody);
}

}  // namespace quorvane::api_routes
