// The `settings` command (also reached as `ports`): shows the listener,
// share-link, terminal-size, tab-colour and TLS members of preferences.json
// and edits all of them but the TLS paths. It works on the file alone and
// keeps every member it does not name.
#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "cli/client_api.h"
#include "cli/client_handlers.h"
#include "cli/hex_color.h"
#include "cli/prefs_document.h"
#include "lib/text.h"
#include "lib/whole_number.h"
#include "model/json_record.h"
#include "storage/preferences.h"

namespace quorvane::cli {
namespace {

// Member names in preferences.json that this command reads and writes.
constexpr std::string_view kApiAddr = "api_addr";
constexpr std::string_view kApiTlsAddr = "api_tls_addr";
constexpr std::string_view kShareUrlBase = "share_url_base";
constexpr std::string_view kPtyCols = "pty_cols";
constexpr std::string_view kPtyRows = "pty_rows";
constexpr std::string_view kTabBgColor = "tab_bg_color";
constexpr std::string_view kTlsCertPath = "api_tls_cert_path";
constexpr std::string_view kTlsKeyPath = "api_tls_key_path";
constexpr std::string_view kTlsClientCaPath = "api_tls_client_ca_path";

// Texts shown for a member that is missing or of the wrong type; show prints them as they are.
constexpr std::string_view kShownTlsAddr = "0.0.0.0:7891";
constexpr std::string_view kShownCols = "80 (default)";
constexpr std::string_view kShownRows = "24 (default)";
constexpr std::string_view kShownBgColor = "#002451 (default)";
constexpr std::string_view kShownSelfSigned = "(self-signed)";
constexpr std::string_view kShownNoClientCa = "(none \u2014 mTLS off)";

// Options read by read_edits; each one takes the next word as its value.
constexpr std::string_view kOptApiAddr = "--api-addr";
constexpr std::string_view kOptTlsAddr = "--api-tls-addr";
constexpr std::string_view kOptShareUrlBase = "--share-url-base";
constexpr std::string_view kOptPtyCols = "--pty-cols";
constexpr std::string_view kOptPtyRows = "--pty-rows";
constexpr std::string_view kOptBgColor = "--bg-color";
constexpr std::string_view kClearWord = "clear";

// Usage faults exit 2; read, parse and write failures exit 1.
constexpr std::string_view kSizeRefused = "ports: {} expects a number >= 4\n";
constexpr std::string_view kBgColorRefused = "settings: --bg-color expects #RRGGBB (or `clear`)\n";
constexpr std::string_view kUnexpected = "ports: unexpected argument: {}\n";
constexpr std::string_view kReadFailed = "ports: read {}: {}\n";
constexpr std::string_view kNotValidJson = "ports: {} is not valid JSON \u2014 fix or remove it\n";
constexpr std::string_view kNotObject = "error: preferences file is not a JSON object\n";
constexpr std::string_view kWriteFailed = "ports: write {}: {}\n";
constexpr std::string_view kUpdated = "updated {}\n";
constexpr std::string_view kRestartHint = "restart the daemon for the new bind addresses to take effect\n";

// Smallest accepted --pty-cols or --pty-rows value: 3 is refused and 4 is taken.
constexpr std::uint16_t kMinPtySize = 4;

// The requested changes, filled by read_edits and applied by apply_edits. any records that at
// least one option was given, which turns the command from showing into editing.
struct Edits {
  std::optional<std::string> api_addr;
  std::optional<std::string> tls_addr;
  std::optional<std::string> share_url_base;
  // Set by an empty --share-url-base, which erases the member after it has been assigned.
  bool remove_share_url_base = false;
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
  std::optional<std::string> bg_color;
  // Set by --bg-color clear; a later valid colour resets it.
  bool remove_bg_color = false;
  bool any = false;
};

std::string format_text(std::string_view format, std::string_view a) {
  return fmt::format(fmt::runtime(format), a);
}
std::string format_text(std::string_view format, std::string_view a, std::string_view b) {
  return fmt::format(fmt::runtime(format), a, b);
}

// An optional "+", then decimal digits, at most 65535.
std::optional<std::uint16_t> parse_u16(std::string_view text) {
  // Values above the uint16_t maximum come back empty, so 65536 is refused rather than wrapped by
  // the cast.
  const auto v = lib::parse_whole_number(text, std::numeric_limits<std::uint16_t>::max());
  if (!v) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

// The edits the words ask for, or the exit code after the message.
std::optional<int> read_edits(Args args, Edits& e) {
  // Words go in pairs. A final option with no word after it gets an empty value, so a trailing
  // --api-addr stores "" while a trailing --pty-cols is refused.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& opt = args[i];
    const std::string value = i + 1 < args.size() ? args[i + 1] : std::string();
    if (opt == kOptApiAddr) {
      e.api_addr = value;
    } else if (opt == kOptTlsAddr) {
      e.tls_addr = value;
    } else if (opt == kOptShareUrlBase) {
      e.share_url_base = value;
      // An empty value both sets the member and flags its removal; apply_edits erases after
      // assigning, so the member ends up absent.
      e.remove_share_url_base = value.empty();
    } else if (opt == kOptPtyCols || opt == kOptPtyRows) {
      const auto n = parse_u16(value);
      if (!n || *n < kMinPtySize) {
        write_err(format_text(kSizeRefused, opt));
        return 2;
      }
      (opt == kOptPtyCols ? e.cols : e.rows) = *n;
    } else if (opt == kOptBgColor) {
      // clear is matched without regard to ASCII case, so CLEAR works too.
      if (lib::ascii_iequals(value, kClearWord)) {
        e.bg_color.reset();
        e.remove_bg_color = true;
      } else if (valid_hex_color(value)) {
        e.bg_color = value;
        e.remove_bg_color = false;
      } else {
        write_err(kBgColorRefused);
        return 2;
      }
    } else {
      write_err(format_text(kUnexpected, opt));
      return 2;
    }
    // Reached only for a known option with a usable value.
    e.any = true;
  }
  return std::nullopt;
}

// Only a string member is shown; a missing member, another type or a non-object document gives the
// fallback.
std::string shown_text(const model::JsonValue& doc, std::string_view name, std::string_view fallback) {
  if (doc.is_object()) {
    if (auto it = doc.find(name); it != doc.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

// Unsigned and non-negative signed integers are shown in decimal. A negative, fractional or string
// value shows the fallback, so a pty_cols of -5 shows "80 (default)".
std::string shown_size(const model::JsonValue& doc, std::string_view name, std::string_view fallback) {
  if (doc.is_object()) {
    if (auto it = doc.find(name); it != doc.end()) {
      if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
      if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return std::to_string(it->get<std::int64_t>());
    }
  }
  return std::string(fallback);
}

// Labels are padded to one column width, and showing always exits 0.
int show(const model::JsonValue& doc, const std::filesystem::path& path) {
  std::string out;
  auto line = [&](std::string_view label, const std::string& value) {
    out += label;
    out += value;
    out += '\n';
  };
  line("api_addr            = ", shown_text(doc, kApiAddr, kDefaultApiAddr));
  line("api_tls_addr        = ", shown_text(doc, kApiTlsAddr, kShownTlsAddr));
  line("share_url_base      = ", shown_text(doc, kShareUrlBase, ""));
  line("pty_cols            = ", shown_size(doc, kPtyCols, kShownCols));
  line("pty_rows            = ", shown_size(doc, kPtyRows, kShownRows));
  line("tab_bg_color        = ", shown_text(doc, kTabBgColor, kShownBgColor));
  line("api_tls_cert_path   = ", shown_text(doc, kTlsCertPath, kShownSelfSigned));
  line("api_tls_key_path    = ", shown_text(doc, kTlsKeyPath, kShownSelfSigned));
  line("api_tls_client_ca   = ", shown_text(doc, kTlsClientCaPath, kShownNoClientCa));
  out += "(preferences file: " + path.string() + ")\n";
  write_out(out);
  return 0;
}

// Erasures come after assignments, so a removal flag wins over a value set for the same member.
void apply_edits(model::JsonValue& doc, const Edits& e) {
  if (e.api_addr) doc[std::string(kApiAddr)] = *e.api_addr;
  if (e.tls_addr) doc[std::string(kApiTlsAddr)] = *e.tls_addr;
  if (e.share_url_base) doc[std::string(kShareUrlBase)] = *e.share_url_base;
  if (e.remove_share_url_base) doc.erase(std::string(kShareUrlBase));
  if (e.cols) doc[std::string(kPtyCols)] = static_cast<std::uint64_t>(*e.cols);
  if (e.rows) doc[std::string(kPtyRows)] = static_cast<std::uint64_t>(*e.rows);
  if (e.bg_color) doc[std::string(kTabBgColor)] = *e.bg_color;
  if (e.remove_bg_color) doc.erase(std::string(kTabBgColor));
}

}  // namespace

int cmd_settings(Args args) {
  Edits edits;
  // Arguments are checked before the file is read, so a bad option exits 2 without touching the
  // file.
  if (auto code = read_edits(args, edits)) return *code;

  const std::filesystem::path path = storage::preferences_path();
  auto text = read_prefs_text(path);
  if (!text.ok()) {
    write_err(format_text(kReadFailed, path.string(), text.error().message));
    return 1;
  }
  model::JsonValue doc = model::JsonValue::object();
  bool parsed = true;
  // No text means no file, which is treated as an empty object. A parse failure is only noted
  // here, so showing still works.
  if (text.value()) {
    auto v = model::parse_json_value(*text.value());
    if (v.ok()) {
      doc = std::move(v).value();
    } else {
      parsed = false;
    }
  }
  // Showing a file that does not parse lists every fallback, as if the file were empty.
  if (!edits.any) return show(parsed ? doc : model::JsonValue::object(), path);

  // Replacing a file that does not parse would lose every other setting.
  if (!parsed) {
    write_err(format_text(kNotValidJson, path.string()));
    return 1;
  }
  // A file of valid JSON that is not an object, such as an array, is refused too.
  if (!doc.is_object()) {
    write_err(kNotObject);
    return 1;
  }
  apply_edits(doc, edits);
  if (lib::Status st = write_prefs_document(path, doc); !st.ok()) {
    write_err(format_text(kWriteFailed, path.string(), st.error().message));
    return 1;
  }
  write_out(format_text(kUpdated, path.string()));
  // The hint follows every edit, whichever members changed.
  write_out(kRestartHint);
  return 0;
}

}  // namespace quorvane::cli
