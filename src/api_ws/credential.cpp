/*
 * Maps a session's credential to its lane name, and checks that credential against the live master
 * token or against the tab's share token of the same kind.
 */
#include "api_ws/credential.h"

#include "api/text_util.h"

namespace quorvane::api_ws {

std::string ws_lane_name(const WsCredential& c) {
  switch (c.kind) {
    case WsCredentialKind::Master: return "master";
    case WsCredentialKind::ShareReadWrite: return "rw:" + c.token;
    case WsCredentialKind::ShareReadOnly: return "ro:" + c.token;
  }
  // Reached only for a kind outside the three cases, which falls back to the master lane.
  return "master";
}

bool ws_credential_live(const daemon_state::SharedStateData& d, std::string_view tab_id, const WsCredential& c) {
  const auto matches = [&](std::string_view live) {
    return !live.empty() && api::constant_time_equal(c.token, live);
  };
  if (c.kind == WsCredentialKind::Master) return matches(d.master_token);
  std::size_t pos = 0;
  const daemon_state::TabSnapshot* snap = daemon_state::find_snapshot_by_id(d.snapshots, pos, tab_id);
  // A tab missing from the snapshots leaves the credential live.
  if (!snap) return true;
  const daemon_state::SharedText& live =
      c.kind == WsCredentialKind::ShareReadWrite ? snap->share_token_rw : snap->share_token_ro;
  return live && matches(*live);
}

}  // namespace quorvane::api_ws
