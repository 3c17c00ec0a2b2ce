// The user configuration record of preferences.json. Every key is optional:
// a missing key takes its field's default, and the writer leaves out every
// field at its default, so a file holds only what differs. The file is shared
// with a desktop application; the settings marked "desktop" are its own and
// are only kept and written back here.
//
// Null reads as absent for the optional fields only; for the booleans, the
// two u32 counts, lists, maps, `hotkeys` and `default_tab_limits` null fails
// the document. The array form holds up to 38 elements in field order.
//
// Reading and writing the file itself is storage/preferences.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/json_record.h"
#include "model/remote_endpoint.h"
#include "model/tab_settings.h"

namespace quorvane::model {

using StringMap = std::map<std::string, std::string>;

inline constexpr std::uint32_t kDefaultFleetSweepCooldownDays = 30;

struct Preferences {
  std::uint32_t fleet_sweep_minutes = 0;  // 0: no sweep
  std::vector<std::string> fleet_sweep_sources;
  std::optional<std::string> fleet_sweep_lcov;
  std::optional<std::string> fleet_sweep_root;
  bool fleet_sweep_gossip = false;
  std::uint32_t fleet_sweep_cooldown_days = kDefaultFleetSweepCooldownDays;
  std::optional<std::string> lang;          // desktop
  std::optional<std::string> theme;         // desktop
  std::optional<std::string> cursor_style;  // desktop
  std::optional<std::uint8_t> opacity;      // desktop
  bool show_tab_gauge = false;              // desktop
  bool claude_only = false;
  bool relay_mode = false;
  std::optional<std::string> relay_endpoint_id;
  bool relay_egress = false;
  StringMap tab_env;
  std::vector<std::uint8_t> hotkeys;        // desktop: X keycodes (evdev numbering)
  std::optional<std::string> browser;       // desktop
  std::optional<std::string> code_editor;   // desktop
  std::optional<std::string> api_addr;      // host:port of the plain listener
  std::optional<std::string> api_tls_addr;  // host:port of the TLS listener
  std::optional<std::string> api_tls_cert_path;
  std::optional<std::string> api_tls_key_path;
  std::optional<std::string> api_tls_client_ca_path;
  std::optional<std::string> tab_bg_color;  // "#RRGGBB"
  FolderStyleMap folder_styles;
  std::vector<NetPreset> default_net_allow_presets;
  std::vector<std::string> default_net_allow_domains;
  std::vector<std::string> default_net_allow_cidrs;
  std::optional<std::uint16_t> pty_cols;
  std::optional<std::uint16_t> pty_rows;
  std::optional<std::string> font_family;   // desktop
  std::optional<float> font_size;           // desktop; nearest f32, may be infinite
  std::optional<std::string> share_url_base;
  std::vector<RemoteEndpoint> remote_endpoints;
  TabResourceLimits default_tab_limits;
  std::optional<bool> clear_env;            // true: tab shells start from a cleared environment
  StringMap clear_env_vars;

  static const JsonRecordSpec<Preferences>& json_spec();
  friend bool operator==(const Preferences&, const Preferences&) = default;
};

// The keycode of one `hotkeys` element: a known key name (exact bytes), or an
// integer 0..255 as itself; anything else gives none (and is dropped).
std::optional<std::uint8_t> hotkey_keycode(const JsonValue& element);

// Reads a whole preferences document (object or array form, then only white
// space).
lib::Result<Preferences> preferences_from_json(std::string_view text);
// Reads the record at the reader's cursor.
bool preferences_visit(JsonReader& r, Preferences& out);
// Pretty text, no line feed at the end; the default record is "{}".
std::string preferences_to_json(const Preferences& prefs);

}  // namespace quorvane::model
