/*
 * Binds each route id in the table to a lambda that takes the fields it needs from the RouteCall
 * and forwards them to the matching route function. Every lambda that uses `state` captures the
 * shared_ptr by value, so the table keeps the state alive. `work` is captured as a raw pointer and
 * configuration values by copy. Routes that may queue work on a tab also get c.connection.
 */
#include "api_routes/register.h"

#include <utility>

#include "api_routes/route_blackboard.h"
#include "api_routes/route_claims.h"
#include "api_routes/route_files.h"
#include "api_routes/route_fleet.h"
#include "api_routes/route_input.h"
#include "api_routes/route_limits.h"
#include "api_routes/route_lock_meta.h"
#include "api_routes/route_net.h"
#include "api_routes/route_output.h"
#include "api_routes/route_relay.h"
#include "api_routes/route_rename.h"
#include "api_routes/route_resize.h"
#include "api_routes/route_schedule.h"
#include "api_routes/route_status.h"
#include "api_routes/route_ssh_agent.h"
#include "api_routes/route_tab_create.h"
#include "api_routes/route_tab_props.h"
#include "api_routes/route_tabs.h"
#include "api_routes/route_tokens.h"
#include "api_routes/route_vexlet.h"
#include "api_routes/route_view.h"

namespace quorvane::api_routes {

// The using-declarations only shorten the lambda signatures. Every handler takes the writer and
// the call by reference and returns nothing, except the streamed PostFiles one.
void register_tab_routes(api::RouteTable& table, std::shared_ptr<daemon_state::SharedState> state,
                         box_worker::BoxWork* work) {
  using api::ResponseWriter;
  using api::RouteCall;
  using api::RouteId;
  table.set(RouteId::GetTabs, [state](ResponseWriter& w, RouteCall& c) {
    route_get_tabs(w, *state, c.req.accepts_gzip, c.req.if_none_match);
  });
  table.set(RouteId::GetUsage, [state](ResponseWriter& w, RouteCall& c) {
    route_get_usage(w, *state, c.req.accepts_gzip, c.req.if_none_match);
  });
  table.set(RouteId::PostTabs, [state](ResponseWriter& w, RouteCall& c) { route_post_tabs(w, *state, c.req.body, c.connection); });
  table.set(RouteId::DeleteTab, [state](ResponseWriter& w, RouteCall& c) {
    route_delete_tab(w, *state, c.req.path, c.connection);
  });
  table.set(RouteId::PostInput, [state](ResponseWriter& w, RouteCall& c) {
    // The body is moved out of the call, so c.req.body is left moved-from once this handler runs;
    // nothing later in the lambda reads it.
    route_post_input(w, *state, c.req.path, std::move(c.req.body), c.connection);
  });
  table.set(RouteId::GetOutput, [state](ResponseWriter& w, RouteCall& c) {
    route_get_output(w, *state, c.req.path, c.req.since, c.req.crc, c.req.lines, c.req.accepts_gzip);
  });
  table.set(RouteId::PostNet, [state](ResponseWriter& w, RouteCall& c) {
    // PostNet and PostNetAllow both pass kNetChangeWait and c.queued on; only PostNet also gets
    // bwrap_installed.
    route_post_net(w, *state, c.req.path, c.req.body, c.connection, bwrap_installed, kNetChangeWait, c.queued);
  });
  table.set(RouteId::PostNetAllow, [state](ResponseWriter& w, RouteCall& c) {
    route_post_net_allow(w, *state, c.req.path, c.req.body, c.connection, kNetChangeWait, c.queued);
  });
  // PostFiles fills two slots. The plain one receives c.req.body. The streamed one calls
  // begin_post_files without any body and returns its result to the table.
  table.set(RouteId::PostFiles, [state, work](ResponseWriter& w, RouteCall& c) {
    route_post_files(w, *state, c.req.path, c.req.body, c.req.token, c.req.name, work);
  });
  table.set_streamed(RouteId::PostFiles, [state, work](ResponseWriter& w, RouteCall& c) {
    return begin_post_files(w, *state, c.req.path, c.req.token, c.req.name, work);
  });
  // The file routes pass `work` on as given. It may be null, the default argument.
  table.set(RouteId::GetFiles, [state, work](ResponseWriter& w, RouteCall& c) {
    route_get_files(w, *state, c.req.path, c.req.path_query, c.req.accepts_gzip, c.req.if_none_match, work);
  });
  table.set(RouteId::GetOutboxFile, [state, work](ResponseWriter& w, RouteCall& c) {
    route_get_outbox_file(w, *state, c.req.path, c.req.accepts_gzip, c.req.if_none_match, work);
  });
  table.set(RouteId::GetBoxListing, [state, work](ResponseWriter& w, RouteCall& c) {
    route_get_box_listing(w, *state, c.req.path, work);
  });
  table.set(RouteId::GetView, [state](ResponseWriter& w, RouteCall& c) {
    // GetView also forwards whether the request path had a trailing slash.
    route_get_view(w, *state, c.req.path, c.req.accepts_gzip, c.req.if_none_match, c.req.had_trailing_slash);
  });
  table.set(RouteId::PostRename, [state](ResponseWriter& w, RouteCall& c) {
    route_post_rename(w, *state, c.req.path, c.req.body, c.connection);
  });
  table.set(RouteId::GetVexlet, [state](ResponseWriter& w, RouteCall& c) { route_get_vexlet(w, *state, c.req.path); });
  table.set(RouteId::GetVexletMessages, [state](ResponseWriter& w, RouteCall& c) {
    route_get_vexlet_messages(w, *state, c.req.path, c.req.since);
  });
  table.set(RouteId::PostVexletMessage, [state](ResponseWriter& w, RouteCall& c) {
    route_post_vexlet_message(w, *state, c.req.path, c.req.body);
  });
  table.set(RouteId::PostStatus, [state](ResponseWriter& w, RouteCall& c) {
    route_post_status(w, *state, c.req.path, c.req.body, c.connection);
  });
  table.set(RouteId::PostDefaultLimits, [state](ResponseWriter& w, RouteCall& c) {
    route_post_default_limits(w, *state, c.req.body);
  });
  table.set(RouteId::PostLimits, [state](ResponseWriter& w, RouteCall& c) {
    route_post_limits(w, *state, c.req.path, c.req.body, c.connection);
  });
  // The relay-config reader is given neither the state nor the call.
  table.set(RouteId::GetRelayConfig, [](ResponseWriter& w, RouteCall&) { route_relay_config_get(w); });
  table.set(RouteId::PostRelayConfig, [state](ResponseWriter& w, RouteCall& c) {
    route_relay_config_set(w, *state, c.req.body);
  });
  table.set(RouteId::PostRelayMode, [state](ResponseWriter& w, RouteCall& c) {
    route_relay_mode_set(w, *state, c.req.body);
  });
  table.set(RouteId::PostSshAgent, [state](ResponseWriter& w, RouteCall& c) {
    route_post_ssh_agent(w, *state, c.req.path, c.req.body, c.connection);
  });
}

// Every route here passes c.connection, except claude-only and the master-token reset.
void register_tab_setting_routes(api::RouteTable& table, std::shared_ptr<daemon_state::SharedState> state,
                                 TabSettingRouteConfig config) {
  using api::ResponseWriter;
  using api::RouteCall;
  using api::RouteId;
  table.set(RouteId::PostResize, [state](ResponseWriter& w, RouteCall& c) {
    route_post_resize(w, *state, c.req.path, c.req.body, c.connection);
  });
  table.set(RouteId::PostSchedule, [state](ResponseWriter& w, RouteCall& c) {
    route_post_schedule(w, *state, c.req.path, c.req.body, c.connection);
  });
  table.set(RouteId::PostLock, [state](ResponseWriter& w, RouteCall& c) {
    route_post_lock(w, *state, c.req.path, c.req.body, c.connection);
  });
  table.set(RouteId::PostMeta, [state](ResponseWriter& w, RouteCall& c) {
    route_post_meta(w, *state, c.req.path, c.req.body, c.connection);
  });
  table.set(RouteId::PostClaudeOnly, [state](ResponseWriter& w, RouteCall& c) {
    route_post_claude_only(w, *state, c.req.body);
  });
  table.set(RouteId::PostBadge, [state](ResponseWriter& w, RouteCall& c) {
    route_post_badge(w, *state, c.req.path, c.req.body, c.connection);
  });
  table.set(RouteId::PostContext, [state](ResponseWriter& w, RouteCall& c) {
    route_post_context(w, *state, c.req.path, c.req.body, c.connection);
  });
  // The default colour is copied into the lambda, so the handler does not depend on `config` after
  // registration returns.
  table.set(RouteId::PostBgColor, [state, color = config.default_bg_color](ResponseWriter& w, RouteCall& c) {
    route_post_bg_color(w, *state, c.req.path, c.req.body, color, c.connection);
  });
  table.set(RouteId::PostRotateTokens,
            [state](ResponseWriter& w, RouteCall& c) { route_post_rotate_tokens(w, *state, c.connection); });
  // token_dir is copied in the same way. This handler ignores the RouteCall entirely.
  table.set(RouteId::PostMasterTokenReset, [state, dir = config.token_dir](ResponseWriter& w, RouteCall&) {
    route_post_master_token_reset(w, *state, dir);
  });
}

// The blackboard handlers capture nothing. The claims and fleet handlers call
// fleet::claims_store() on each request instead of capturing a store.
void register_fleet_routes(api::RouteTable& table, std::shared_ptr<daemon_state::SharedState> state) {
  using api::ResponseWriter;
  using api::RouteCall;
  using api::RouteId;
  table.set(RouteId::GetBlackboard, [](ResponseWriter& w, RouteCall& c) { route_get_blackboard(w, c.req.since); });
  table.set(RouteId::PostBlackboard, [](ResponseWriter& w, RouteCall& c) { route_post_blackboard(w, c.req.body); });
  table.set(RouteId::PostClaims,
            [](ResponseWriter& w, RouteCall& c) { route_post_claims(w, fleet::claims_store(), c.req.body); });
  table.set(RouteId::PostClaimsRelease, [](ResponseWriter& w, RouteCall& c) {
    route_post_claims_release(w, fleet::claims_store(), c.req.body);
  });
  table.set(RouteId::GetFleet, [state](ResponseWriter& w, RouteCall& c) {
    // GetFleet also passes c.peer_is_loopback alongside the state and the claims store.
    route_get_fleet(w, *state, fleet::claims_store(), c.peer_is_loopback);
  });
}

}  // namespace quorvane::api_routes
