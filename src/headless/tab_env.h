// The environment a tab's program is given: the process-wide global tab
// environment, the tab's base map with its fixed variables, and the terminal,
// colour and telemetry maps. Of several sources the one inserted last wins.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvane::headless {

// Variable name to value; only precedence (last insertion wins) matters.
using EnvMap = std::unordered_map<std::string, std::string>;
// Ordered by name: the global tab environment and the per-tab user variables.
using OrderedEnv = std::map<std::string, std::string>;

inline constexpr std::string_view kEnvTabId = "_TAB_ID";
inline constexpr std::string_view kEnvApiUrl = "QUORVANE_API_URL";
inline constexpr std::string_view kEnvApiToken = "QUORVANE_API_TOKEN";
inline constexpr std::string_view kEnvRelayBaseUrl = "ANTHROPIC_BASE_URL";
inline constexpr std::string_view kEnvRelayApiKey = "ANTHROPIC_API_KEY";
inline constexpr std::string_view kEnvSshAuthSock = "SSH_AUTH_SOCK";
inline constexpr std::string_view kRelayPathSuffix = "/relay/anthropic";

// A copy of the global tab environment, taken under its read lock.
OrderedEnv global_tab_env();
// Replaces the global tab environment whole. Reaches only tabs spawned later.
void set_global_tab_env(OrderedEnv env);

// What the base map needs of the relay: whether relaying is on now, and how
// to get this instance's relay token (asked once per process, on the first
// spawn that needs it; the value is kept).
struct RelayEnvSource {
  bool forced = false;
  std::function<std::string()> load_relay_token;
};

// The tab's own map: global variables, then the per-tab ones, then _TAB_ID,
// QUORVANE_API_URL, QUORVANE_API_TOKEN and, while relaying, the two relay
// variables, so that no user variable replaces those.
EnvMap tab_base_env(std::string_view tab_id, std::string_view api_url, std::string_view api_token,
                    const OrderedEnv& tab_env, const RelayEnvSource& relay = {});

// Removes from `env` the user variables (the global ones and `tab_env`)
// where their value is the one `env` holds, never a variable the daemon sets
// itself (_TAB_ID, the API and relay variables, SSH_AUTH_SOCK). Returns the
// names removed, in name order.
std::vector<std::string> drop_user_env(EnvMap& env, const OrderedEnv& tab_env);

// The relay as it is now: the process-wide relay flag and this instance's
// relay token file.
RelayEnvSource live_relay_env();

// The relay base URL: `api_url` without trailing "/" followed by "/relay/anthropic".
std::string relay_base_url(std::string_view api_url);

// With the flag: NO_COLOR=1, CLICOLOR=0; otherwise empty.
EnvMap color_env(bool no_color);
// TERM and COLORTERM (or TERM=dumb without colours), then the telemetry-off variables.
EnvMap terminal_env(bool colors_enabled);
// The four telemetry-off variables, each "1".
void add_telemetry_off_env(EnvMap& env);
// Inserts every entry of `source` into `target`; the source wins.
void env_map_extend(EnvMap& target, const EnvMap& source);

// Test seam: forgets the kept relay token.
void reset_relay_token_for_test();

}  // namespace quorvane::headless
