/*
 * Builds the environment a tab's program starts with. The process-wide OrderedEnv set by
 * set_global_tab_env goes in first, then the tab's own variables, then the daemon's own names, so
 * a later layer wins on a shared name. When the relay is forced, its base URL and a token are
 * added; the token is loaded once and kept for the process, and only reset_relay_token_for_test
 * clears it. drop_user_env removes the user layers' variables again where their value is
 * unchanged, sparing the daemon's own names.
 */
#include "headless/tab_env.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "lib/guarded.h"
#include "lib/process_flags.h"
#include "lib/token_file.h"

namespace quorvane::headless {
namespace {

// A function-local static, built on first use and shared by every caller.
lib::RwGuarded<OrderedEnv>& global_env_cell() {
  static lib::RwGuarded<OrderedEnv> cell;
  return cell;
}

lib::Guarded<std::optional<std::string>>& relay_token_cell() {
  static lib::Guarded<std::optional<std::string>> cell;
  return cell;
}

std::string kept_relay_token(const std::function<std::string()>& load) {
  return relay_token_cell().with([&](std::optional<std::string>& token) {
    // Only the first call loads the token; later calls return the kept value whatever `load` they
    // pass. Without a loader, the kept token is an empty string.
    if (!token) token = load ? load() : std::string();
    return *token;
  });
}

void put(EnvMap& env, std::string_view name, std::string value) {
  env.insert_or_assign(std::string(name), std::move(value));
}

}  // namespace

OrderedEnv global_tab_env() {
  return global_env_cell().read([](const OrderedEnv& env) { return env; });
}

void set_global_tab_env(OrderedEnv env) {
  global_env_cell().write([&](OrderedEnv& cur) { cur = std::move(env); });
}

std::string relay_base_url(std::string_view api_url) {
  while (!api_url.empty() && api_url.back() == '/') api_url.remove_suffix(1);
  std::string out(api_url);
  out += kRelayPathSuffix;
  return out;
}

RelayEnvSource live_relay_env() {
  RelayEnvSource relay;
  relay.forced = lib::relay_forced().load();
  relay.load_relay_token = [] { return lib::instance_relay_token(); };
  return relay;
}

EnvMap tab_base_env(std::string_view tab_id, std::string_view api_url, std::string_view api_token,
                    const OrderedEnv& tab_env, const RelayEnvSource& relay) {
  EnvMap env;
  // Layer order decides conflicts: insert_or_assign lets tab_env replace a global value, and the
  // daemon's names replace both.
  for (auto& [k, v] : global_tab_env()) put(env, k, v);
  for (const auto& [k, v] : tab_env) put(env, k, v);
  put(env, kEnvTabId, std::string(tab_id));
  put(env, kEnvApiUrl, std::string(api_url));
  put(env, kEnvApiToken, std::string(api_token));
  if (relay.forced) {
    put(env, kEnvRelayBaseUrl, relay_base_url(api_url));
    put(env, kEnvRelayApiKey, kept_relay_token(relay.load_relay_token));
  }
  return env;
}

std::vector<std::string> drop_user_env(EnvMap& env, const OrderedEnv& tab_env) {
  static constexpr std::string_view kDaemonOwn[] = {kEnvTabId,        kEnvApiUrl,      kEnvApiToken,
                                                    kEnvRelayBaseUrl, kEnvRelayApiKey, kEnvSshAuthSock};
  // The user's view is the global env overlaid by tab_env, matching how tab_base_env layers them.
  OrderedEnv user = global_tab_env();
  for (const auto& [k, v] : tab_env) user.insert_or_assign(k, v);
  std::vector<std::string> dropped;
  for (const auto& [k, v] : user) {
    if (std::find(std::begin(kDaemonOwn), std::end(kDaemonOwn), k) != std::end(kDaemonOwn)) continue;
    const auto it = env.find(k);
    // A variable is removed only if it still holds the user's value; one that something later
    // changed stays.
    if (it == env.end() || it->second != v) continue;
    env.erase(it);
    dropped.push_back(k);
  }
  return dropped;
}

EnvMap color_env(bool no_color) {
  EnvMap env;
  // With `no_color` false the map is empty.
  if (no_color) {
    put(env, "NO_COLOR", "1");
    put(env, "CLICOLOR", "0");
  }
  return env;
}

void add_telemetry_off_env(EnvMap& env) {
  put(env, "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
  put(env, "DISABLE_TELEMETRY", "1");
  put(env, "DO_NOT_TRACK", "1");
  put(env, "CLAUDE_CODE_DISABLE_FEEDBACK_SURVEY", "1");
}

EnvMap terminal_env(bool colors_enabled) {
  EnvMap env;
  // Both branches end with the telemetry-off variables.
  if (colors_enabled) {
    put(env, "TERM", "xterm-256color");
    put(env, "COLORTERM", "truecolor");
  } else {
    put(env, "TERM", "dumb");
  }
  add_telemetry_off_env(env);
  return env;
}

void env_map_extend(EnvMap& target, const EnvMap& source) {
  for (const auto& [k, v] : source) target.insert_or_assign(k, v);
}

void reset_relay_token_for_test() {
  relay_token_cell().with([](std::optional<std::string>& t) { t.reset(); });
}

}  // namespace quorvane::headless
