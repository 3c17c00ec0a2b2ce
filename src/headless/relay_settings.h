// The live relay settings derived from the preferences: the relay mode
// (lib::relay_forced), the egress role (lib::relay_egress_flag) and the
// published relay target (lib/relay_target.h). A relay target and the egress
// role are never published together.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "daemon_state/requests.h"
#include "headless/log_sink.h"
#include "lib/relay_target.h"
#include "model/preferences.h"

namespace quorvane::headless {

inline constexpr std::string_view kRelayEgressClearedMessage =
    "relay: preferences held both the egress role and a relay target; the target wins \u2014 clearing the egress "
    "flag on disk";

// The first remote endpoint whose id equals relay_endpoint_id, or none.
const model::RemoteEndpoint* relay_endpoint(const model::Preferences& prefs);

// Publishes the egress role and the relay target of the record; the relay
// mode is not touched.
void apply_relay_preferences(const model::Preferences& prefs);

// Once at start-up, before any API thread: turns relay mode on when the
// record asks for it, clears a stored egress role that conflicts with a
// relay target (warning; saved unless read-only), then publishes.
void startup_relay_step(model::Preferences& prefs, const std::filesystem::path& config_root);

// A relay-config request: changes relay_endpoint_id (by id, else by label
// without regard to ASCII case, else the text itself; "" clears it) and the
// egress role, stages the record's change for the step's one save
// (PreferenceStore::save_staged) unless read-only, and publishes.
void set_relay_endpoint(const daemon_state::RelayConfigRequest& request, const std::filesystem::path& config_root);

}  // namespace quorvane::headless
