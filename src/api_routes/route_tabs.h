// GET / and GET /tabs (the tab list) and GET /tabs/usage: read-only answers
// built from the published snapshots, the active index and the power
// figures in SharedState. The tab list body is kept in SharedState until the
// snapshot step drops it; the usage body is built on every request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/writers.h"
#include "daemon_state/shared_state.h"
#include "schedule/schedule.h"

namespace quorvane::api_routes {

// The program line of the tab list's `app` member.
inline constexpr std::string_view kAppLine = "quorvane/" QV_VERSION " (terminal; +https://quorvane.dev)";
inline constexpr std::string_view kJsonContentType = "application/json";

// The pretty tab list document (`app`, `host`, `tabs`) for the state as it
// stands, with lock states evaluated at `now`. The caller holds the lock.
std::string build_tab_list_body(const daemon_state::SharedStateData& d, schedule::UtcInstant now);

// The pretty usage array. The caller holds the lock.
std::string build_usage_body(const daemon_state::SharedStateData& d);

// The last non-blank line of a tab's exported text without its CSI
// sequences; empty when there is none.
std::string preview_line(std::string_view text);

// The cached body, built and stored first when there is none.
std::shared_ptr<const std::string> tab_list_body(daemon_state::SharedState& state);

void route_get_tabs(api::ResponseWriter& w, daemon_state::SharedState& state, bool accepts_gzip,
                    const std::optional<std::string>& if_none_match);
void route_get_usage(api::ResponseWriter& w, daemon_state::SharedState& state, bool accepts_gzip,
                     const std::optional<std::string>& if_none_match);

}  // namespace quorvane::api_routes
