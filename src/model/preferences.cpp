/*
 * Maps the preferences record to and from JSON. One static spec lists the fields in file order,
 * with their defaults and omission rules, so the pretty writer leaves out everything at its
 * default. The `hotkeys` member has its own codec. On reading, it first accepts an array of
 * arbitrary JSON values. It then keeps only the elements that hotkey_keycode turns into a keycode,
 * either by name from a small table or as an integer 0 to 255. On writing, it emits the stored
 * keycodes as numbers.
 */
#include "model/preferences.h"

#include <array>
#include <string_view>

namespace quorvane::model {
namespace {

struct HotkeyName {
  std::string_view name;
  std::uint8_t code;
};

// Key names the desktop application writes, and their X keycodes.
constexpr std::array<HotkeyName, 5> kHotkeyNames{{
    {"f1", 67},
    {"f11", 95},
    {"f12", 96},
    {"grave", 49},
    {"xf86calculator", 148},
}};

// Keeps the order of the raw elements and drops each one without a keycode, so ["f1", "nope", 300,
// 7] gives {67, 7}.
std::vector<std::uint8_t> map_hotkeys(const std::vector<JsonValue>& raw) {
  std::vector<std::uint8_t> out;
  for (const auto& element : raw) {
    if (auto code = hotkey_keycode(element)) out.push_back(*code);
  }
  return out;
}

// `hotkeys`: an array whose elements are read as any JSON value and mapped
// by hotkey_keycode; elements without a keycode are dropped, never an error.
struct HotkeysCodec {
  using Raw = JsonCodec<std::vector<JsonValue>>;
  static bool read(JsonReader& r, std::vector<std::uint8_t>& out) {
    std::vector<JsonValue> raw;
    // If the raw array read fails, the whole member fails and `out` is left untouched.
    if (!Raw::read(r, raw)) return false;
    out = map_hotkeys(raw);
    return true;
  }
  static bool read_tree(const JsonValue& v, std::vector<std::uint8_t>& out, std::string& error) {
    std::vector<JsonValue> raw;
    // The same mapping for a value tree; any error text comes from the raw array read.
    if (!Raw::read_tree(v, raw, error)) return false;
    out = map_hotkeys(raw);
    return true;
  }
  template <class W>
  static void write(W& w, const std::vector<std::uint8_t>& v) {
    // Keycodes are always written as numbers, never as names, so a file holding "f1" reads back
    // with 67 in its place.
    JsonCodec<std::vector<std::uint8_t>>::write(w, v);
  }
};

}  // namespace

std::optional<std::uint8_t> hotkey_keycode(const JsonValue& element) {
  // Name lookup is a linear scan of the table with an exact byte match, so "F1" gives none.
  if (element.is_string()) {
    const auto& s = element.get_ref<const std::string&>();
    for (const auto& h : kHotkeyNames) {
      if (h.name == s) return h.code;
    }
    return std::nullopt;
  }
  // Unsigned numbers are checked first; values from 256 up give none instead of being truncated,
  // so 300 is dropped rather than becoming 44.
  if (element.is_number_unsigned()) {
    std::uint64_t n = element.get<std::uint64_t>();
    if (n < 256) return static_cast<std::uint8_t>(n);
    return std::nullopt;
  }
  // Only signed integers reach this branch, so a negative such as -1 falls through to none. A
  // float fails both number checks and also gives none.
  if (element.is_number_integer()) {
    std::int64_t n = element.get<std::int64_t>();
    if (n >= 0 && n < 256) return static_cast<std::uint8_t>(n);
  }
  return std::nullopt;
}

const JsonRecordSpec<Preferences>& Preferences::json_spec() {
  using P = Preferences;
  // This order is both the file's field order and the array form's element order. Every field is
  // either left off when absent or omitted at its default or when empty, which is why a default
  // record writes as {}.
  static const JsonRecordSpec<Preferences> spec(
      "Preferences",
      defaulted_field("fleet_sweep_minutes", &P::fleet_sweep_minutes, 0u).omit_when_default(),
      defaulted_field("fleet_sweep_sources", &P::fleet_sweep_sources).omit_when_empty(),
      optional_field("fleet_sweep_lcov", &P::fleet_sweep_lcov).left_off().omit_when_empty(),
      optional_field("fleet_sweep_root", &P::fleet_sweep_root).left_off().omit_when_empty(),
      defaulted_field("fleet_sweep_gossip", &P::fleet_sweep_gossip, false).omit_when_default(),
      defaulted_field("fleet_sweep_cooldown_days", &P::fleet_sweep_cooldown_days,
                      kDefaultFleetSweepCooldownDays)
          .omit_when_default(),
      optional_field("lang", &P::lang).left_off().omit_when_empty(),
      optional_field("theme", &P::theme).left_off().omit_when_empty(),
      optional_field("cursor_style", &P::cursor_style).left_off().omit_when_empty(),
      optional_field("opacity", &P::opacity).left_off().omit_when_empty(),
      defaulted_field("show_tab_gauge", &P::show_tab_gauge, false).omit_when_default(),
      defaulted_field("claude_only", &P::claude_only, false).omit_when_default(),
      defaulted_field("relay_mode", &P::relay_mode, false).omit_when_default(),
      optional_field("relay_endpoint_id", &P::relay_endpoint_id).left_off().omit_when_empty(),
      defaulted_field("relay_egress", &P::relay_egress, false).omit_when_default(),
      defaulted_field("tab_env", &P::tab_env).omit_when_empty(),
      defaulted_field<HotkeysCodec>("hotkeys", &P::hotkeys).omit_when_empty(),
      optional_field("browser", &P::browser).left_off().omit_when_empty(),
      optional_field("code_editor", &P::code_editor).left_off().omit_when_empty(),
      optional_field("api_addr", &P::api_addr).left_off().omit_when_empty(),
      optional_field("api_tls_addr", &P::api_tls_addr).left_off().omit_when_empty(),
      optional_field("api_tls_cert_path", &P::api_tls_cert_path).left_off().omit_when_empty(),
      optional_field("api_tls_key_path", &P::api_tls_key_path).left_off().omit_when_empty(),
      optional_field("api_tls_client_ca_path", &P::api_tls_client_ca_path)
          .left_off()
          .omit_when_empty(),
      optional_field("tab_bg_color", &P::tab_bg_color).left_off().omit_when_empty(),
      defaulted_field("folder_styles", &P::folder_styles).omit_when_empty(),
      defaulted_field("default_net_allow_presets", &P::default_net_allow_presets)
          .omit_when_empty(),
      defaulted_field("default_net_allow_domains", &P::default_net_allow_domains)
          .omit_when_empty(),
      defaulted_field("default_net_allow_cidrs", &P::default_net_allow_cidrs).omit_when_empty(),
      optional_field("pty_cols", &P::pty_cols).left_off().omit_when_empty(),
      optional_field("pty_rows", &P::pty_rows).left_off().omit_when_empty(),
      optional_field("font_family", &P::font_family).left_off().omit_when_empty(),
      optional_field("font_size", &P::font_size).left_off().omit_when_empty(),
      optional_field("share_url_base", &P::share_url_base).left_off().omit_when_empty(),
      defaulted_field("remote_endpoints", &P::remote_endpoints).omit_when_empty(),
      defaulted_field("default_tab_limits", &P::default_tab_limits)
          .omit_when([](const TabResourceLimits& l) { return l.empty(); }),
      optional_field("clear_env", &P::clear_env).left_off().omit_when_empty(),
      defaulted_field("clear_env_vars", &P::clear_env_vars).omit_when_empty());
  return spec;
}

lib::Result<Preferences> preferences_from_json(std::string_view text) {
  return read_json<Preferences>(text);
}

bool preferences_visit(JsonReader& r, Preferences& out) { return JsonCodec<Preferences>::read(r, out); }

std::string preferences_to_json(const Preferences& prefs) {
  // Pretty style, unlike the compact forms that leases and notes use.
  return write_json(prefs, JsonStyle::kPretty);
}

}  // namespace quorvane::model
