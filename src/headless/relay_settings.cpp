/*
 * Turns the stored preferences into the live relay settings. relay_endpoint resolves the chosen
 * endpoint, and apply_relay_preferences publishes the egress flag and the target built from it.
 * startup_relay_step and set_relay_endpoint first edit the record, then store the fields they
 * touch (saved at start-up, staged on a request) and publish last. Both clear the egress role
 * whenever an endpoint resolves, so what is stored agrees with what is published.
 */
#include "headless/relay_settings.h"

#include "headless/log_sink.h"
#include "headless/store_preference.h"
#include "lib/log.h"
#include "lib/process_flags.h"

namespace quorvane::headless {

namespace {

constexpr std::string_view kRelayConfigWhat = "the relay configuration";

// Only A to Z are folded, so bytes from 0x80 up must match exactly. A length mismatch fails at
// once.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

lib::RelayTarget target_of(const model::RemoteEndpoint& ep) {
  std::string url = ep.url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return lib::RelayTarget{std::move(url),         ep.relay_token, ep.cf_access_client_id, ep.cf_access_client_secret,
                          ep.label, ep.cert_sha256};
}

}  // namespace

const model::RemoteEndpoint* relay_endpoint(const model::Preferences& prefs) {
  // An id that matches no endpoint gives none as well, and then no target is published.
  if (!prefs.relay_endpoint_id) return nullptr;
  for (const auto& ep : prefs.remote_endpoints) {
    if (ep.id == *prefs.relay_endpoint_id) return &ep;
  }
  return nullptr;
}

void apply_relay_preferences(const model::Preferences& prefs) {
  std::optional<lib::RelayTarget> target;
  bool egress = prefs.relay_egress;
  if (const auto* ep = relay_endpoint(prefs)) {
    target = target_of(*ep);
    // A resolved target overrides a stored egress role.
    egress = false;
  }
  lib::relay_egress_flag().store(egress);
  lib::set_relay_config(std::move(target));
}

void startup_relay_step(model::Preferences& prefs, const std::filesystem::path& config_root) {
  // Only ever turns relay mode on. A mode already forced stays on whatever the record says.
  if (lib::relay_forced().load() || prefs.relay_mode) lib::relay_forced().store(true);
  if (relay_endpoint(prefs) != nullptr && prefs.relay_egress) {
    prefs.relay_egress = false;
    QV_WARN(kLogTarget, "{}", kRelayEgressClearedMessage);
    if (!lib::is_read_only()) {
      // The role is cleared because of this target: the two are stored
      // together.
      (void)save_preferences_logged(config_root, "the cleared egress role",
                                    [endpoint = prefs.relay_endpoint_id](model::Preferences& p) {
                                      // The endpoint id is written with the cleared flag, so the
                                      // saved record cannot hold the role without the target that
                                      // cleared it.
                                      p.relay_endpoint_id = endpoint;
                                      p.relay_egress = false;
                                    });
    }
  }
  apply_relay_preferences(prefs);
}

void set_relay_endpoint(const daemon_state::RelayConfigRequest& request, const std::filesystem::path& config_root) {
  // A relay change whose save still waits is part of what this one starts
  // from; the disk alone would bring the older value back.
  model::Preferences prefs = daemon_preference_store().current(config_root);
  if (request.endpoint) {
    const std::string& text = *request.endpoint;
    if (text.empty()) {
      prefs.relay_endpoint_id.reset();
    } else {
      std::optional<std::string> found;
      for (const auto& ep : prefs.remote_endpoints) {
        // Endpoints are tried in list order, and the first whose id or label matches is taken.
        if (ep.id == text || ascii_iequal(ep.label, text)) {
          found = ep.id;
          break;
        }
      }
      // Text that names no endpoint is kept as the id itself. relay_endpoint then finds nothing,
      // so no target is published until such an endpoint exists.
      prefs.relay_endpoint_id = found ? *found : text;
    }
  }
  if (request.egress) prefs.relay_egress = *request.egress;
  // Checked after both fields are applied, so a request asking for a target and egress together
  // ends with the target alone.
  if (relay_endpoint(prefs) != nullptr && prefs.relay_egress) prefs.relay_egress = false;
  if (!lib::is_read_only()) {
    stage_preferences_logged(config_root, kRelayConfigWhat,
                             [endpoint = prefs.relay_endpoint_id, egress = prefs.relay_egress](model::Preferences& p) {
                               p.relay_endpoint_id = endpoint;
                               p.relay_egress = egress;
                             });
  }
  // Published even when read-only, so the live settings follow the request though nothing is
  // stored.
  apply_relay_preferences(prefs);
}

}  // namespace quorvane::headless
