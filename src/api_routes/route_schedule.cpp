/*
 * Sets or clears a tab's schedule. The body is read strictly into ScheduleBody, and a set rule is
 * validated before the lock. Under the lock the route finds the snapshot by id, gets a counted
 * queue slot, then updates the snapshot and drops the cached tabs body in that same step.
 */
#include "api_routes/route_schedule.h"

#include "api_routes/connection_bound.h"
#include "api/json_text.h"
#include "api_routes/route_net.h"
#include "api_routes/route_tab_create.h"
#include "api_routes/route_texts.h"
#include "api_routes/snapshot_view.h"
#include "lib/text.h"
#include "model/json_record.h"
#include "schedule/schedule_error.h"

namespace quorvane::api_routes {
namespace {

// The body as sent: both members optional, each a string or null; a key
// given twice or of another type fails the read.
struct ScheduleBody {
  // Null and absent members both stay empty here.
  std::optional<std::string> rule;
  std::optional<std::string> tz;
  static const model::JsonRecordSpec<ScheduleBody>& json_spec();
};

// The spec is built once on first use and then shared by every read.
const model::JsonRecordSpec<ScheduleBody>& ScheduleBody::json_spec() {
  static const model::JsonRecordSpec<ScheduleBody> spec("ScheduleBody",
                                                        model::optional_field("rule", &ScheduleBody::rule),
                                                        model::optional_field("tz", &ScheduleBody::tz));
  return spec;
}

}  // namespace

lib::Result<std::optional<model::TabSchedule>> parse_schedule_body(std::string_view body) {
  ScheduleBody b;
  // An empty body reads as both members absent and so clears the schedule.
  if (!body.empty()) {
    auto read = model::read_json<ScheduleBody>(body);
    if (!read) return lib::make_error(std::string(kInvalidJsonBody));
    b = std::move(read).value();
  }
  // An absent, null or empty rule clears, whatever tz holds. A whitespace-only rule is not empty
  // and goes on to the tz check and validation.
  if (!b.rule || b.rule->empty()) return std::optional<model::TabSchedule>();
  if (!b.tz) return lib::make_error(std::string(kTzRequired));
  // Validation sees the untrimmed strings; the stored schedule is trimmed.
  if (auto err = schedule::validate_schedule(model::TabSchedule{*b.rule, *b.tz})) {
    return lib::make_error(err->message());
  }
  return std::optional<model::TabSchedule>(
      model::TabSchedule{std::string(lib::trim_ws(*b.rule)), std::string(lib::trim_ws(*b.tz))});
}

void route_post_schedule(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                         std::string_view body, std::uint64_t connection) {
  auto schedule = parse_schedule_body(body);
  if (!schedule) {
    api::write_json_error(w, 400, schedule.error().message);
    return;
  }
  // The id is not checked here; an unknown id fails the snapshot lookup as kNoTab.
  const std::string id = by_id_path_id(path, kScheduleSuffix);
  const TabQueued queued = state.data().with([&](daemon_state::SharedStateData& d) {
    daemon_state::TabSnapshot* snap = snapshot_by_id(d.snapshots, id);
    if (snap == nullptr) return TabQueued::kNoTab;
    auto* queue =
        daemon_state::queue_counted<&daemon_state::PendingRequests::schedule_requests>(d, id, connection, body.size());
    // The queue slot is obtained before the snapshot changes, so a full connection leaves the
    // published schedule untouched.
    if (!queue) return TabQueued::kConnectionFull;
    snap->schedule = *schedule;
    // The cached tabs answer is dropped so it is rebuilt from the changed snapshot.
    d.cached_tabs_body.reset();
    queue->push_back(daemon_state::ScheduleRequest{std::string(id), *schedule});
    return TabQueued::kQueued;
  });
  if (!answer_unqueued(w, queued, kTabNotFound)) return;
  if (!*schedule) {
    api::write_json_response(w, 200, kClearedScheduleBody);
    return;
  }
  api::write_json_response(w, 200, "{\"rule\":" + api::json_string((*schedule)->rule) +
                                       ",\"tz\":" + api::json_string((*schedule)->tz) + "}");
}

}  // namespace quorvane::api_routes
