// remote list, my-token, add and remove: the endpoints kept in preferences.
#include <string>

#include "cli/client_io.h"
#include "cli/remote/select.h"
#include "lib/debug_quote.h"
#include "lib/paths.h"
#include "lib/text.h"
#include "lib/token_file.h"
#include "model/uuid.h"
#include "remote/cert_fingerprint.h"
#include "remote/remote_request.h"
#include "storage/preferences.h"

namespace quorvane::cli::remote {

namespace {

constexpr std::string_view kNoEndpoints =
    "(no endpoints configured \xe2\x80\x94 add with `quorvane remote add ...`)\n";
constexpr std::string_view kHeaderLabel = "label";
constexpr std::string_view kHeaderUrl = "url";
constexpr std::string_view kHeaderId = "id (8)";
constexpr std::string_view kHeaderAc = "AC";
constexpr std::string_view kHeaderCert = "cert sha256 (12)";
constexpr std::string_view kCheck = "\xe2\x9c\x93";
constexpr std::size_t kLabelWidth = 22;
constexpr std::size_t kUrlWidth = 32;
constexpr std::size_t kIdWidth = 12;
constexpr std::size_t kAcWidth = 3;
constexpr std::size_t kCertWidth = 24;

constexpr std::string_view kTokenNote1 = "# sidecar credential for THIS instance \xe2\x80\x94 on the peer, run:\n";
constexpr std::string_view kTokenNote2 = "#   quorvane remote add --label <name> --url <this-url> --token <above>\n";

constexpr std::string_view kAddPrefix = "quorvane remote add: ";
constexpr std::string_view kAddEmpty = "--label and --url cannot be empty";
constexpr std::string_view kAddRelayOnly = "no --token \xe2\x80\x94 relay-only endpoint (no tabs, input or files)";
constexpr std::string_view kAddNoToken = "--token is required (or --relay-token for a relay-only endpoint)";
constexpr std::string_view kAddCaptureFailed = "cert fingerprint capture failed: ";
constexpr std::string_view kAddCaptureHint = "    pass --cert-sha256 <hex> or --no-pin to override\n";
constexpr std::string_view kAddDuplicate1 = "an endpoint with label ";
constexpr std::string_view kAddDuplicate2 = " already exists";
constexpr std::string_view kAdded = "\xe2\x9c\x93 added endpoint ";
constexpr std::string_view kCertPinned = "  cert pinned: ";
constexpr std::string_view kRemovePrefix = "quorvane remote remove: ";
constexpr std::string_view kRemoved = "\xe2\x9c\x93 removed ";
constexpr std::string_view kSavePreferences = "save preferences: ";

std::string table_line(std::string_view label, std::string_view url, std::string_view id, std::string_view ac,
                       std::string_view cert) {
  std::string line = pad_chars(label, kLabelWidth);
  line += ' ';
  line += pad_chars(url, kUrlWidth);
  line += ' ';
  line += pad_chars(id, kIdWidth);
  line += ' ';
  line += pad_chars(ac, kAcWidth);
  line += ' ';
  line += cert;
  line += '\n';
  return line;
}

std::string trimmed_or_empty(const std::optional<std::string>& value) {
  return value ? std::string(lib::trim_ws(*value)) : std::string();
}

}  // namespace

// Saves `prefs`; on failure reports "{prefix}save preferences: {error}".
bool save_or_report(const model::Preferences& prefs, std::string_view prefix) {
  auto saved = storage::save_preferences(lib::config_dir(), prefs);
  if (saved) return true;
  write_err(std::string(prefix) + std::string(kSavePreferences) + saved.error().message + "\n");
  return false;
}

int cmd_list() {
  const model::Preferences prefs = storage::load_preferences(lib::config_dir());
  if (prefs.remote_endpoints.empty()) {
    write_out(kNoEndpoints);
    return 0;
  }
  std::string out = table_line(kHeaderLabel, kHeaderUrl, kHeaderId, kHeaderAc, kHeaderCert);
  for (const auto& ep : prefs.remote_endpoints) {
    out += table_line(ellipsize(ep.label, kLabelWidth), ellipsize(ep.url, kUrlWidth), ellipsize(ep.id, kIdWidth),
                      ep.autoconnect ? kCheck : std::string_view(), ellipsize(ep.cert_sha256, kCertWidth));
  }
  write_out(out);
  return 0;
}

int cmd_my_token() {
  const std::string token = lib::load_or_create_token(lib::remote_token_path());
  write_out(token + "\n");
  write_err(std::string(kTokenNote1) + std::string(kTokenNote2));
  return 0;
}

int cmd_add(const AddArgs& args) {
  if (args.label.empty() || args.url.empty()) {
    write_err(std::string(kAddPrefix) + std::string(kAddEmpty) + "\n");
    return 2;
  }
  std::string token;
  if (args.token && !args.token->empty()) {
    token = *args.token;
  } else if (args.relay_token && !args.relay_token->empty()) {
    write_err(std::string(kAddPrefix) + std::string(kAddRelayOnly) + "\n");
  } else {
    write_err(std::string(kAddPrefix) + std::string(kAddNoToken) + "\n");
    return 2;
  }

  std::string pin;
  if (quorvane::remote::is_https_url(args.url) && !args.no_pin) {
    if (args.cert_sha256 && !args.cert_sha256->empty()) {
      pin = *args.cert_sha256;
    } else {
      auto captured = quorvane::remote::capture_cert_fingerprint(args.url);
      if (!captured) {
        write_err(std::string(kAddPrefix) + std::string(kAddCaptureFailed) + captured.error().message + "\n" +
                  std::string(kAddCaptureHint));
        return 1;
      }
      pin = *captured;
    }
  } else {
    pin = args.cert_sha256.value_or(std::string());
  }

  model::Preferences prefs = storage::load_preferences(lib::config_dir());
  for (const auto& ep : prefs.remote_endpoints) {
    if (ep.label.size() == args.label.size() && lib::ascii_iequals(ep.label, args.label)) {
      write_err(std::string(kAddPrefix) + std::string(kAddDuplicate1) + lib::debug_quote(args.label) +
                std::string(kAddDuplicate2) + "\n");
      return 1;
    }
  }

  model::RemoteEndpoint ep;
  ep.id = model::new_uuid_v4();
  ep.label = args.label;
  ep.url = args.url;
  ep.token = std::move(token);
  ep.relay_token = trimmed_or_empty(args.relay_token);
  ep.cf_access_client_id = trimmed_or_empty(args.cf_id);
  ep.cf_access_client_secret = trimmed_or_empty(args.cf_secret);
  ep.cert_sha256 = pin;
  ep.autoconnect = args.autoconnect;
  prefs.remote_endpoints.push_back(std::move(ep));
  if (!save_or_report(prefs, kAddPrefix)) return 1;

  std::string out = std::string(kAdded) + args.label + "\n";
  if (!pin.empty()) out += std::string(kCertPinned) + pin + "\n";
  write_out(out);
  return 0;
}

int cmd_remove(const std::string& selector) {
  model::Preferences prefs = storage::load_preferences(lib::config_dir());
  const auto removed =
      std::erase_if(prefs.remote_endpoints, [&](const model::RemoteEndpoint& ep) { return endpoint_selected(ep, selector); });
  if (removed == 0) {
    write_err(std::string(kRemovePrefix) + std::string(kNoEndpointMatched) + lib::debug_quote(selector) + "\n");
    return 1;
  }
  if (!save_or_report(prefs, kRemovePrefix)) return 1;
  write_out(std::string(kRemoved) + selector + "\n");
  return 0;
}

}  // namespace quorvane::cli::remote
