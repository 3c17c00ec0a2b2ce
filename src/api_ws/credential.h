// The credential a session was opened with. A session lives no longer than
// its credential: once the master token is replaced or the tab's share
// tokens are rotated, the session is closed and types nothing more.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "daemon_state/shared_state.h"

namespace quorvane::api_ws {

inline constexpr std::string_view kReasonCredentialRevoked = "credential revoked";

enum class WsCredentialKind { Master, ShareReadWrite, ShareReadOnly };

struct WsCredential {
  WsCredentialKind kind = WsCredentialKind::Master;
  std::string token;
};

// The name of the lane the credential's sessions do their blocking work in
// (api_http/session_lanes.h): one for the master token, one for each share
// token. Kept in memory only, never logged.
std::string ws_lane_name(const WsCredential& c);

// Whether the credential still opens the tab: the live master token, or the
// tab's share token of that kind. A tab that is gone does not revoke it (its
// session learns of that from its next message). Called with the record's
// lock held.
bool ws_credential_live(const daemon_state::SharedStateData& d, std::string_view tab_id, const WsCredential& c);

}  // namespace quorvane::api_ws
