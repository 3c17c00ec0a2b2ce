/*
 * Builds a listener's upgrade hook. Each request is checked, and a refusal reply goes back as it
 * is. An accepted request gets a 101 reply whose take_over hands the switched connection, with
 * everything the session needs, to start_ws_session.
 */
#include "api_ws/hook.h"

#include "api_http/connection_table.h"
#include "api_http/listener.h"
#include "api_http/log_bridge.h"
#include "api_http/upgraded.h"
#include "api_ws/session.h"
#include "api_ws/upgrade.h"

namespace quorvane::api_ws {
namespace {

constexpr std::string_view kLogNoSessionRoom =
    "API: terminal stream refused: share, peer and relay token holders hold their whole share of the listener";

}  // namespace

api_http::WsUpgradeHook make_ws_upgrade_hook(std::shared_ptr<daemon_state::SharedState> shared, bool read_only,
                                             std::shared_ptr<BoxCountBoard> box_board) {
  return [shared = std::move(shared), read_only, box_board = std::move(box_board)](const api_http::WsUpgradeRequest& up) {
    auto checked = ws_upgrade_check(*up.request, up.key, up.key_is_index, *shared);
    // On refusal the check's own reply is returned and no session start is prepared.
    if (auto* refusal = std::get_if<api_http::FrontReply>(&checked)) return std::move(*refusal);
    auto& ok = std::get<WsAccepted>(checked);
    api_http::FrontReply reply = ws_switching_reply(ok.accept_value);
    WsSessionStart start;
    start.shared = shared;
    start.tab_id = std::move(ok.tab_id);
    start.output = std::move(ok.output);
    start.since = ok.since;
    start.client_store = std::move(ok.store);
    start.credential = std::move(ok.credential);
    start.session_read_only = ok.access == WsAccess::ReadOnly;
    // The daemon counts as read-only when the hook was made read-only or when the request's
    // connection context says so.
    start.daemon_read_only = read_only || (up.context && up.context->read_only);
    start.box_board = box_board;
    if (up.context) start.connection = up.context->connection;
    // The session keeps its connection's slot for its credential: the
    // master token's always, a share token's within the share that such
    // holders have together; beyond it the session is refused with a close.
    const api_http::CredentialClass cls = start.credential.kind == WsCredentialKind::Master
                                              ? api_http::CredentialClass::Full
                                              : api_http::CredentialClass::ReadOnly;
    // Checked only when the connection has a slot. The 101 still goes out and the session start
    // carries the refusal, which is logged under one repeated-message key.
    if (up.context && up.context->slot && !up.context->slot->credential_presented(cls, start.credential.token)) {
      start.refusal = WsCloseReason{kCloseTryAgainLater, std::string(kReasonNoSessionRoom)};
      api_http::api_log_repeated("ws-share-full", std::string(kLogNoSessionRoom));
    }
    // The handler owns the start data and moves it on into start_ws_session.
    reply.take_over = [start = std::move(start)](std::unique_ptr<api_http::UpgradedConnection> conn) mutable {
      start_ws_session(std::move(conn), std::move(start));
    };
    return reply;
  };
}

}  // namespace quorvane::api_ws
