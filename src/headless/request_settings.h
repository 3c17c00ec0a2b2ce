// The setting kinds of the request step, one function per kind, each given
// every request of its kind in arrival order. Per-tab kinds find their tab
// by id and drop requests whose tab is gone (a client waiting for a rebuild
// hears that the tab is gone). None of them writes a tab file:
// changed settings reach tabs.json with the next periodic save.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "api_routes/route_resize.h"
#include "headless/request_step.h"

namespace quorvane::headless {

void apply_lock_requests(std::vector<Tab>& tabs, std::vector<daemon_state::LockRequest> requests,
                         RequestStepContext& ctx);
void apply_schedule_requests(std::vector<Tab>& tabs, std::vector<daemon_state::ScheduleRequest> requests,
                             RequestStepContext& ctx);
void apply_net_requests(std::vector<Tab>& tabs, std::size_t& active, std::vector<daemon_state::NetRequest> requests,
                        RequestStepContext& ctx);
void apply_net_allow_requests(std::vector<Tab>& tabs, std::size_t& active,
                              std::vector<daemon_state::NetAllowRequest> requests,
                              RequestStepContext& ctx);
void apply_ssh_agent_requests(std::vector<Tab>& tabs, std::size_t& active,
                              std::vector<daemon_state::SshAgentRequest> requests,
                              RequestStepContext& ctx);
void apply_rotate_token_requests(std::vector<Tab>& tabs, std::vector<std::string> tab_ids, RequestStepContext& ctx);
void apply_bg_color_requests(std::vector<Tab>& tabs, std::vector<daemon_state::TextSettingRequest> requests,
                             RequestStepContext& ctx);
void apply_badge_requests(std::vector<Tab>& tabs, std::vector<daemon_state::TextSettingRequest> requests,
                          RequestStepContext& ctx);
void apply_context_requests(std::vector<Tab>& tabs, std::vector<daemon_state::TextSettingRequest> requests,
                            RequestStepContext& ctx);
void apply_limits_requests(std::vector<Tab>& tabs, std::vector<daemon_state::LimitsRequest> requests,
                           RequestStepContext& ctx);
void apply_resize_requests(std::vector<Tab>& tabs, std::vector<daemon_state::ResizeRequest> requests,
                           RequestStepContext& ctx);
void apply_default_limits_request(std::vector<Tab>& tabs, const daemon_state::LimitsPatch& patch,
                                  RequestStepContext& ctx);
void apply_claude_only_request(bool value, RequestStepContext& ctx);
void apply_relay_mode_request(bool value, RequestStepContext& ctx);
void apply_relay_config_request(const daemon_state::RelayConfigRequest& request, RequestStepContext& ctx);
// Env requests in arrival order: one without a tab changes the global map
// (set, then unset) and stores it; one with a tab changes that tab's own map.
void apply_global_env_request(const daemon_state::EnvRequest& request, RequestStepContext& ctx);
void apply_env_requests(std::vector<Tab>& tabs, std::vector<daemon_state::EnvRequest> requests,
                        RequestStepContext& ctx);
void apply_meta_requests(std::vector<Tab>& tabs, std::vector<daemon_state::MetaRequest> requests,
                         RequestStepContext& ctx);
void apply_status_requests(std::vector<Tab>& tabs, std::vector<daemon_state::StatusReport> requests,
                           RequestStepContext& ctx);
// Runs on every step, whether or not anything was taken.
void run_agent_pass(std::vector<Tab>& tabs, RequestStepContext& ctx);

// A limits change: `clear` removes every limit, otherwise each field the
// patch has replaces the current one.
void merge_limits(model::TabResourceLimits& limits, const daemon_state::LimitsPatch& patch);

// The smallest size a pin gives a terminal.
inline constexpr std::uint16_t kMinPinnedCols = 2;
inline constexpr std::uint16_t kMinPinnedRows = 1;

// The size a pin gives a terminal: the pinned size, at least the smallest.
struct PinnedSize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
inline PinnedSize pinned_terminal_size(std::uint16_t cols, std::uint16_t rows) {
  return {std::max(cols, kMinPinnedCols), std::max(rows, kMinPinnedRows)};
}
// The largest side of a pinned size (the resize route refuses more).
inline constexpr std::uint16_t kMaxPinnedSide = static_cast<std::uint16_t>(api_routes::kMaxPinnedSide);

// Preference keys the daemon-wide kinds store.
inline constexpr std::string_view kPrefDefaultTabLimits = "default_tab_limits";
inline constexpr std::string_view kPrefClaudeOnly = "claude_only";
inline constexpr std::string_view kPrefTabEnv = "tab_env";
// An environment change that would leave variables no program can be started
// with (placeholder: the reason) is dropped with this warning.
inline constexpr std::string_view kEnvChangeDropped = "headless: environment change dropped: {}";
// Why a network change was not made, as its client is told.
inline constexpr std::string_view kChangeProcessesLeft =
    "some of the tab's processes could not be ended (the daemon may not signal them); "
    "the tab keeps its previous settings";
inline constexpr std::string_view kChangeSpawnFailed =
    "the tab could not be started under the new settings; it keeps its previous settings";
inline constexpr std::string_view kChangeTabGone = "tab not found";

// Limits asked for that no control group can hold: once per request, with
// the tab's name (or for every tab) and the reason.
inline constexpr std::string_view kLimitsNotApplied =
    "headless: limits for tab '{}' are not applied: no writable, delegated cgroup v2 subtree ({})";
inline constexpr std::string_view kDefaultLimitsNotApplied =
    "headless: default limits are not applied to any tab: no writable, delegated cgroup v2 subtree ({})";

// Whether any limit is set (a CPU quota of 0 is none).
bool any_limit(const model::TabResourceLimits& limits);
// Why no tab's limits can be applied with these control groups (none: the
// daemon has none); nothing when they can.
std::optional<std::string> limits_refusal(const TabGroupServices* groups);

// The meta rule: no value removes the key; a value is inserted while the map
// holds fewer than 16 entries, else only an existing key's value changes.
void apply_meta_entry(std::map<std::string, std::string>& meta, const std::string& key,
                      const std::optional<std::string>& value);

}  // namespace quorvane::headless
