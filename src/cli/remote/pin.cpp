// remote pin-cert and re-pin: capture a server's certificate fingerprint.
#include <string>

#include "cli/client_io.h"
#include "cli/remote/select.h"
#include "lib/debug_quote.h"
#include "lib/paths.h"
#include "remote/cert_fingerprint.h"
#include "remote/remote_request.h"
#include "storage/preferences.h"

namespace quorvane::cli::remote {

namespace {
constexpr std::string_view kPinCertPrefix = "quorvane remote pin-cert: ";
constexpr std::string_view kRePinPrefix = "quorvane remote re-pin: ";
constexpr std::string_view kPlainHttp1 = "endpoint ";
constexpr std::string_view kPlainHttp2 = " is plain HTTP \xe2\x80\x94 nothing to pin";
constexpr std::string_view kUnchanged = "\xe2\x9c\x93 fingerprint unchanged: ";
constexpr std::string_view kChanged = "\xe2\x9a\xa0 fingerprint changed\n";
constexpr std::string_view kOld = "  old: ";
constexpr std::string_view kNew = "  new: ";
constexpr std::string_view kUpdated = "\xe2\x9c\x93 updated\n";
}  // namespace

int cmd_pin_cert(const std::string& url) {
  auto live = quorvane::remote::capture_cert_fingerprint(url);
  if (!live) {
    write_err(std::string(kPinCertPrefix) + live.error().message + "\n");
    return 1;
  }
  write_out(*live + "\n");
  return 0;
}

int cmd_re_pin(const std::string& selector) {
  model::Preferences prefs = storage::load_preferences(lib::config_dir());
  model::RemoteEndpoint* ep = nullptr;
  for (auto& candidate : prefs.remote_endpoints) {
    if (endpoint_selected(candidate, selector)) {
      ep = &candidate;
      break;
    }
  }
  if (ep == nullptr) {
    write_err(std::string(kRePinPrefix) + std::string(kNoEndpointMatched) + lib::debug_quote(selector) + "\n");
    return 1;
  }
  if (!quorvane::remote::is_https_url(ep->url)) {
    write_err(std::string(kRePinPrefix) + std::string(kPlainHttp1) + lib::debug_quote(selector) +
              std::string(kPlainHttp2) + "\n");
    return 1;
  }
  auto live = quorvane::remote::capture_cert_fingerprint(ep->url);
  if (!live) {
    write_err(std::string(kRePinPrefix) + live.error().message + "\n");
    return 1;
  }
  if (quorvane::remote::pin_matches(*live, ep->cert_sha256)) {
    write_out(std::string(kUnchanged) + *live + "\n");
    return 0;
  }
  write_out(std::string(kChanged) + std::string(kOld) + ep->cert_sha256 + "\n" + std::string(kNew) + *live + "\n");
  ep->cert_sha256 = *live;
  if (!save_or_report(prefs, kRePinPrefix)) return 1;
  write_out(kUpdated);
  return 0;
}

}  // namespace quorvane::cli::remote
