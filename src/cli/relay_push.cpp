#include "cli/relay_push.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "cli/client_handlers.h"
#include "lib/debug_quote.h"
#include "lib/file_io.h"
#include "lib/paths.h"
#include "lib/utf8.h"
#include "model/json_record.h"
#include "storage/preferences.h"

namespace quorvane::cli {
namespace {

constexpr std::string_view kNoTarget = "relay push-credentials: no relay target \u2014 set one with `relay via <endpoint>`\n";
constexpr std::string_view kNoRelayToken =
    "relay push-credentials: that endpoint has no relay token (`remote add --relay-token`)\n";
constexpr std::string_view kNoHome = "relay push-credentials: no $HOME \u2014 cannot find ~/.claude/.credentials.json\n";
constexpr std::string_view kReadFailed = "relay push-credentials: read {}: {}\n";
constexpr std::string_view kNeedsLogin = "    this machine needs a working `claude` login to donate one\n";
constexpr std::string_view kPlainHttpRefused =
    "relay push-credentials: {}: credentials go over https only (plain http only to this host)\n";
constexpr std::string_view kPostFailed = "relay push-credentials: POST {}: {}\n";
constexpr std::string_view kHeldFor = "\u2713 {} now holds the Claude login for {}\n";
constexpr std::string_view kAccepted = "\u2713 {} accepted the Claude login\n";
constexpr std::string_view kRefused = "relay push-credentials: {} refused ({}): {}\n";
constexpr std::string_view kCredentialsPath = "/me/credentials";
constexpr std::string_view kCredentialsFile = ".claude/.credentials.json";
constexpr std::string_view kHttps = "https://";
constexpr std::string_view kHttp = "http://";

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace

std::optional<std::string> json_string_member(std::string_view text, std::string_view name) {
  auto v = model::parse_json_value(text);
  if (!v.ok() || !v.value().is_object()) return std::nullopt;
  auto it = v.value().find(name);
  if (it == v.value().end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool credentials_url_allowed(std::string_view url) {
  if (starts_with_nocase(url, kHttps)) return true;
  if (!starts_with_nocase(url, kHttp)) return false;
  std::string_view authority = url.substr(kHttp.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  std::string lower(host);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return loopback_host(lower);
}

int push_credentials() {
  const model::Preferences prefs = storage::load_preferences(lib::config_dir());
  const model::RemoteEndpoint* target = nullptr;
  if (prefs.relay_endpoint_id) {
    for (const auto& ep : prefs.remote_endpoints) {
      if (ep.id == *prefs.relay_endpoint_id) {
        target = &ep;
        break;
      }
    }
  }
  if (target == nullptr) {
    write_err(kNoTarget);
    return 2;
  }
  if (target->relay_token.empty()) {
    write_err(kNoRelayToken);
    return 2;
  }
  std::string url = target->url;
  while (!url.empty() && url.back() == '/') url.pop_back();

  const char* home = std::getenv("HOME");
  if (home == nullptr || !lib::is_valid_utf8(home)) {
    write_err(kNoHome);
    return 1;
  }
  const std::filesystem::path file = std::filesystem::path(home) / kCredentialsFile;
  auto credentials = lib::read_file_or_error(file);
  if (!credentials.ok()) {
    write_err(fmt::format(fmt::runtime(kReadFailed), file.string(), credentials.error().message));
    write_err(kNeedsLogin);
    return 1;
  }
  if (!credentials_url_allowed(url)) {
    write_err(fmt::format(fmt::runtime(kPlainHttpRefused), url));
    return 1;
  }

  const std::string request_url = url + std::string(kCredentialsPath);
  ApiRequest request("POST", request_url,
                     {"Authorization: Bearer " + target->relay_token, "Content-Type: application/json"});
  if (!target->cert_sha256.empty()) request.pin_certificate(target->cert_sha256);
  auto reply = request.send(credentials.value());
  if (!reply.ok()) {
    write_err(fmt::format(fmt::runtime(kPostFailed), request_url, reply.error().message));
    return 1;
  }
  const ApiReply& r = reply.value();
  if (r.status >= 200 && r.status <= 299) {
    const auto account = json_string_member(r.body, "account");
    write_out(account && !account->empty() ? fmt::format(fmt::runtime(kHeldFor), url, lib::escape_controls(*account))
                                           : fmt::format(fmt::runtime(kAccepted), url));
    return 0;
  }
  // The target's own words, shown with their control characters escaped.
  const std::string detail = lib::escape_controls(json_string_member(r.body, "error").value_or(r.body));
  write_err(fmt::format(fmt::runtime(kRefused), url, r.status, detail));
  return 1;
}

}  // namespace quorvane::cli
