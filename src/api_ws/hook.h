// The terminal stream's entry for the HTTP front end.
#pragma once

#include <memory>

#include "api_http/types.h"
#include "api_ws/box_board.h"
#include "daemon_state/shared_state.h"

namespace quorvane::api_ws {

// The upgrade hook of one listener: checks the request, and on success
// answers 101 and hands the switched connection to a new session. The
// sessions count the tabs' boxes through `box_board` (none: each counts them
// itself, on the listener's thread).
api_http::WsUpgradeHook make_ws_upgrade_hook(std::shared_ptr<daemon_state::SharedState> shared, bool read_only,
                                             std::shared_ptr<BoxCountBoard> box_board = nullptr);

}  // namespace quorvane::api_ws
