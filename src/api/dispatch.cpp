// The fixed order of route comparisons. The order decides which handler a
// path reaches: exact paths first, then suffix rules, as listed.
#include <algorithm>
#include <utility>

#include "api/routes.h"
#include "api/text_util.h"

namespace quorvane::api {
namespace {

constexpr std::string_view kTabsPrefix = "/tabs/";
constexpr std::string_view kByIdPrefix = "/tabs/by-id/";

// One literal compared against the path, and the route it selects.
struct Rule {
  std::string_view text;
  RouteId id;
};

// A plain route match with no inline route.
RouteMatch route(RouteId id) { return RouteMatch{id, InlineRoute::None}; }

// GET tries exact paths first. Suffix rules then apply only under /tabs/, so /foo/view matches
// nothing. /logs and /claims return an inline route with no RouteId, which the request dispatcher
// answers itself.
RouteMatch match_get(std::string_view path) {
  if (path == "/" || path == "/tabs") return route(RouteId::GetTabs);
  if (path == "/tabs/usage") return route(RouteId::GetUsage);
  if (path == "/logs") return RouteMatch{std::nullopt, InlineRoute::Logs};
  if (path == "/env") return route(RouteId::GetGlobalEnv);
  if (path == "/fleet") return route(RouteId::GetFleet);
  if (path == "/claims") return RouteMatch{std::nullopt, InlineRoute::Claims};
  if (path == "/blackboard") return route(RouteId::GetBlackboard);
  if (path == "/relay-config") return route(RouteId::GetRelayConfig);
  if (!starts_with(path, kTabsPrefix)) return {};
  static constexpr Rule kSuffixes[] = {
      {"/vexlet", RouteId::GetVexlet}, {"/vexlet/messages", RouteId::GetVexletMessages},
      {"/view", RouteId::GetView},     {"/output", RouteId::GetOutput},
      {"/env", RouteId::GetTabEnv},    {"/files", RouteId::GetFiles},
  };
  // Suffixes are tried before the outbox test, so /tabs/a/outbox/env reaches GetTabEnv, not
  // GetOutboxFile.
  for (const Rule& r : kSuffixes) {
    if (ends_with(path, r.text)) return route(r.id);
  }
  // A path that holds /outbox/ anywhere is a file in the outbox; one that ends in /outbox or
  // /inbox is a listing.
  if (path.find("/outbox/") != std::string_view::npos) return route(RouteId::GetOutboxFile);
  if (ends_with(path, "/outbox") || ends_with(path, "/inbox")) return route(RouteId::GetBoxListing);
  return {};
}

RouteMatch match_post(std::string_view path) {
  const bool under_tabs = starts_with(path, kTabsPrefix);
  const bool by_id = starts_with(path, kByIdPrefix);
  // Checked before everything else, and only under /tabs/, so /vexlet/message on its own matches
  // no route.
  if (under_tabs && ends_with(path, "/vexlet/message")) return route(RouteId::PostVexletMessage);
  static constexpr Rule kExact[] = {
      {"/env", RouteId::PostGlobalEnv},          {"/tabs", RouteId::PostTabs},
      {"/claims", RouteId::PostClaims},          {"/relay-mode", RouteId::PostRelayMode},
      {"/blackboard", RouteId::PostBlackboard},  {"/claude-only", RouteId::PostClaudeOnly},
      {"/relay-config", RouteId::PostRelayConfig}, {"/limits/default", RouteId::PostDefaultLimits},
      {"/claims/release", RouteId::PostClaimsRelease},
  };
  // Whole-path matches. None of these paths starts with /tabs/, so no Tabs or ById step below
  // could claim them.
  for (const Rule& r : kExact) {
    if (path == r.text) return route(r.id);
  }
  // Suffix rules in order; `by_id_only` rules apply to /tabs/by-id/ paths
  // only, `exact` rules compare the whole path.
  struct Step {
    std::string_view text;
    RouteId id;
    enum { Tabs, ById, Exact } kind;
  };
  // The first matching step wins. Tabs steps match anywhere under /tabs/, /tabs/by-id/ included;
  // ById steps match only under /tabs/by-id/, so POST /tabs/by-id/a/status reaches PostStatus
  // while /tabs/a/status matches nothing. "/net" and "/net-allow" do not overlap, because a suffix
  // must end the path.
  static constexpr Step kSteps[] = {
      {"/env", RouteId::PostTabEnv, Step::Tabs},
      {"/meta", RouteId::PostMeta, Step::Tabs},
      {"/resize", RouteId::PostResize, Step::Tabs},
      {"/limits", RouteId::PostLimits, Step::Tabs},
      {"/rename", RouteId::PostRename, Step::Tabs},
      {"/status", RouteId::PostStatus, Step::ById},
      {"/files", RouteId::PostFiles, Step::Tabs},
      {"/lock", RouteId::PostLock, Step::ById},
      {"/net", RouteId::PostNet, Step::ById},
      {"/net-allow", RouteId::PostNetAllow, Step::ById},
      {"/ssh-agent", RouteId::PostSshAgent, Step::ById},
      {"/schedule", RouteId::PostSchedule, Step::ById},
      {"/tabs/rotate-tokens", RouteId::PostRotateTokens, Step::Exact},
      {"/master-token/reset", RouteId::PostMasterTokenReset, Step::Exact},
      {"/bg-color", RouteId::PostBgColor, Step::ById},
      {"/badge", RouteId::PostBadge, Step::ById},
      {"/context", RouteId::PostContext, Step::ById},
      {"/input", RouteId::PostInput, Step::Tabs},
  };
  for (const Step& s : kSteps) {
    switch (s.kind) {
      case Step::Exact:
        if (path == s.text) return route(s.id);
        break;
      case Step::Tabs:
        if (under_tabs && ends_with(path, s.text)) return route(s.id);
        break;
      case Step::ById:
        if (by_id && ends_with(path, s.text)) return route(s.id);
        break;
    }
  }
  return {};
}

// DELETE names a tab: /tabs/a (no slash after the prefix) or /tabs/by-id/a (one slash). /tabs/a/b
// also has one slash but is not by-id, so it matches nothing.
RouteMatch match_delete(std::string_view path) {
  if (!starts_with(path, kTabsPrefix)) return {};
  const std::string_view rest = path.substr(kTabsPrefix.size());
  const auto slashes = std::count(rest.begin(), rest.end(), '/');
  if (slashes == 0 || (starts_with(rest, "by-id/") && slashes == 1)) return route(RouteId::DeleteTab);
  return {};
}

}  // namespace

// Method names compare case-sensitively; any method other than these three yields an empty match.
RouteMatch match_route(std::string_view method, std::string_view path) {
  if (method == "GET") return match_get(path);
  if (method == "POST") return match_post(path);
  if (method == "DELETE") return match_delete(path);
  return {};
}

// Consulted when nothing matched: the root and everything under the tabs API answer 405 and the
// rest 404. For example, PUT /tabs/a gives 405 and GET /nope gives 404.
bool fallback_is_method_not_allowed(std::string_view path) {
  return path == "/" || path == "/tabs" || starts_with(path, kTabsPrefix);
}

// The array is indexed by the RouteId value, so its entries must follow the order of the RouteId
// enumerators; a value of kRouteCount or more reads "unknown".
std::string_view route_name(RouteId id) {
  static constexpr std::string_view kNames[kRouteCount] = {
      "route_get_tabs",
      "route_get_usage",
      "route_get_global_env",
      "route_get_fleet",
      "route_get_blackboard",
      "route_relay_config_get",
      "route_get_vexlet",
      "route_get_vexlet_messages",
      "route_get_view",
      "route_get_output",
      "route_get_tab_env",
      "route_get_files",
      "route_get_outbox_file",
      "route_get_box_listing",
      "route_post_vexlet_message",
      "route_post_global_env",
      "route_post_tabs",
      "route_post_claims",
      "route_relay_mode_set",
      "route_post_blackboard",
      "route_post_claude_only",
      "route_relay_config_set",
      "route_post_default_limits",
      "route_post_claims_release",
      "route_post_tab_env",
      "route_post_meta",
      "route_post_resize",
      "route_post_limits",
      "route_post_rename",
      "route_post_status",
      "route_post_files",
      "route_post_lock",
      "route_post_net",
      "route_post_net_allow",
      "route_post_ssh_agent",
      "route_post_schedule",
      "route_post_rotate_tokens",
      "route_post_master_token_reset",
      "route_post_bg_color",
      "route_post_badge",
      "route_post_context",
      "route_post_input",
      "route_delete_tab",
  };
  const auto i = static_cast<std::size_t>(id);
  return i < kRouteCount ? kNames[i] : std::string_view("unknown");
}

}  // namespace quorvane::api
