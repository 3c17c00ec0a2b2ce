/*
 * Derives the daemon's start-up values from the preferences and the state directory.
 * load_master_token keeps a valid token read from api.token, or else makes a new one and tries to
 * store it. derive_daemon_settings fills a default for each missing preference and builds the
 * tabs' API URL from the same address text that api_port parses.
 */
#include "headless/daemon_settings.h"

#include <algorithm>

#include "daemon_state/shared_state.h"
#include "daemon_state/tab_snapshot.h"
#include "lib/file_io.h"
#include "lib/listen_address.h"
#include "lib/paths.h"
#include "lib/state_file.h"
#include "lib/text.h"

namespace quorvane::headless {

std::filesystem::path api_token_path(const std::filesystem::path& state_root) {
  return state_root / lib::kProductDirName / kApiTokenFileName;
}

bool valid_master_token(std::string_view text) {
  // The length is checked first, so text of any other length fails without scanning its
  // characters.
  if (text.size() != 32) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::string load_master_token(const std::filesystem::path& state_root) {
  const auto path = api_token_path(state_root);
  // The read is capped at kSmallFileMax; a file that is missing, unreadable or holds an invalid
  // token falls through to making a new token.
  if (auto text = lib::read_regular_file(path, lib::kSmallFileMax); text.ok()) {
    const auto trimmed = lib::trim_ws(*text);
    if (valid_master_token(trimmed)) return std::string(trimmed);
  }
  std::string token = daemon_state::generate_api_token();
  const auto dir = path.parent_path();
  // Written 0600 from the first byte and only replacing the old file once
  // durable.
  if (lib::create_dirs(dir)) (void)lib::write_file_replacing(dir, path, token);
  return token;
}

std::uint16_t api_port(std::string_view addr) {
  const auto colon = addr.rfind(':');
  // The last colon is the one used, so "[::1]:8080" gives "8080". A text with no colon is read
  // whole as the port.
  std::string_view p = colon == std::string_view::npos ? addr : addr.substr(colon + 1);
  if (!p.empty() && p.front() == '+') p.remove_prefix(1);
  // An empty port, as in "host:" or "host:+", falls back to the default.
  if (p.empty()) return kDefaultApiPort;
  std::uint32_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return kDefaultApiPort;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // This is checked after each digit, so v never gets near uint32 overflow. "70000" exceeds the
    // limit at its fifth digit and returns 7890.
    if (v > 65535) return kDefaultApiPort;
  }
  return static_cast<std::uint16_t>(v);
}

DaemonSettings derive_daemon_settings(const model::Preferences& prefs) {
  DaemonSettings s;
  s.api_addr = prefs.api_addr.value_or(std::string(kDefaultApiAddr));
  s.tls_addr = prefs.api_tls_addr.value_or(std::string(kDefaultTlsAddr));
  // When only one of the cert and key paths is set, both stay unset and only the flag records it.
  if (prefs.api_tls_cert_path.has_value() != prefs.api_tls_key_path.has_value()) {
    s.half_tls_pair = true;
  } else {
    s.tls_cert_path = prefs.api_tls_cert_path;
    s.tls_key_path = prefs.api_tls_key_path;
  }
  s.tls_client_ca_path = prefs.api_tls_client_ca_path;
  // A preference below the minimum is raised to it: pty_cols of 2 becomes 4.
  s.default_cols = prefs.pty_cols ? std::max(*prefs.pty_cols, kMinDefaultSize) : kDefaultCols;
  s.default_rows = prefs.pty_rows ? std::max(*prefs.pty_rows, kMinDefaultSize) : kDefaultRows;
  s.default_bg_color = prefs.tab_bg_color.value_or(std::string(daemon_state::kDefaultTabColor));
  // Tabs start before the listener binds, so their URL follows the address
  // text the listener will bind: the same host rule as api.url.
  const auto split = lib::split_host_port(s.api_addr);
  s.api_url = lib::local_api_url(split ? split->host : std::string_view(), api_port(s.api_addr));
  s.default_allow = NetAllowSettings{prefs.default_net_allow_presets, prefs.default_net_allow_domains,
                                     prefs.default_net_allow_cidrs};
  s.default_limits = prefs.default_tab_limits;
  return s;
}

}  // namespace quorvane::headless
