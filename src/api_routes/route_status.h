// POST /tabs/by-id/<id>/status: a coding agent (through its hooks or the
// set-status command) tells what it is doing in its tab. The route checks the
// body, queues one status report for the tab (by id) and answers at once; the
// main loop applies it and the next snapshot shows it.
#pragma once

#include <cstdint>

#include "api_routes/route_texts.h"
#include <optional>
#include <string>
#include <string_view>

#include "api/writers.h"
#include "daemon_state/requests.h"
#include "daemon_state/shared_state.h"
#include "lib/result.h"

namespace quorvane::api_routes {

inline constexpr std::string_view kStatusLogTarget = "quorvane::api::status";
inline constexpr std::string_view kStatusSuffix = "/status";
inline constexpr std::string_view kMissingStateField = "missing `state` field";
inline constexpr std::string_view kInvalidStateWord = "invalid state (idle/thinking/waiting/error)";
inline constexpr std::string_view kStatusOkBody = R"({"ok":true})";
inline constexpr std::string_view kStatusClearedBody = R"({"cleared":true})";
inline constexpr std::string_view kIdleStateWord = "idle";
// The log line of a report; absent members are written as "-".
inline constexpr std::string_view kSetStatusLogLine = "API: set-status tab={} state={} session={} kind={}";

// The id between "/tabs/by-id/" and "/status"; empty when nothing lies
// between them or the path is too short for both.
std::string status_tab_id(std::string_view path);

// A checked request body: the report to queue (its tab id left empty), or
// the 400 message. Idle gives the clear report.
struct StatusBody {
  daemon_state::StatusReport report;
  bool clear = false;
};
lib::Result<StatusBody> parse_status_body(std::string_view body);

void route_post_status(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                       std::string_view body, std::uint64_t connection = 0);

}  // namespace quorvane::api_routes
