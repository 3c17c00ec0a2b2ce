// Values the daemon start-up derives from the preferences and the state
// directory: the master token, the listen addresses, the default tab size
// and colour, and the API URL handed to tabs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "headless/net_allow.h"
#include "model/preferences.h"
#include "model/tab_settings.h"

namespace quorvane::headless {

inline constexpr std::string_view kApiTokenFileName = "api.token";
inline constexpr std::string_view kDefaultApiAddr = "127.0.0.1:7890";
inline constexpr std::string_view kDefaultTlsAddr = "0.0.0.0:7891";
inline constexpr std::uint16_t kDefaultApiPort = 7890;
inline constexpr std::uint16_t kDefaultCols = 80;
inline constexpr std::uint16_t kDefaultRows = 24;
inline constexpr std::uint16_t kMinDefaultSize = 4;
inline constexpr std::string_view kHalfTlsPairWarning =
    "API/TLS: api_tls_cert_path and api_tls_key_path must both be set; using self-signed";

// <state_root>/quorvane/api.token
std::filesystem::path api_token_path(const std::filesystem::path& state_root);

// Whether a stored token is acceptable: exactly 32 hexadecimal digits,
// either case.
bool valid_master_token(std::string_view text);

// The master token from api.token (trimmed, case kept) when valid; else a
// new one written to the file with mode 0600 (failures ignored: the token
// then lives only in memory). Also in read-only mode.
std::string load_master_token(const std::filesystem::path& state_root);

// The port of an "host:port" text: after the last ":" (the whole text
// without one), an optional "+", then decimal digits fitting 16 bits; any
// failure gives 7890.
std::uint16_t api_port(std::string_view addr);

struct DaemonSettings {
  std::string api_addr;
  std::string tls_addr;
  std::optional<std::string> tls_cert_path;
  std::optional<std::string> tls_key_path;
  std::optional<std::string> tls_client_ca_path;
  std::uint16_t default_cols = kDefaultCols;
  std::uint16_t default_rows = kDefaultRows;
  std::string default_bg_color;
  // The URL tabs reach the plain listener at (lib::local_api_url over
  // api_addr): 127.0.0.1 for loopback and all interfaces, else the address
  // or name the listener binds.
  std::string api_url;
  NetAllowSettings default_allow;
  model::TabResourceLimits default_limits;
  // Set when exactly one of the two TLS paths was given (both dropped).
  bool half_tls_pair = false;
};

DaemonSettings derive_daemon_settings(const model::Preferences& prefs);

}  // namespace quorvane::headless
