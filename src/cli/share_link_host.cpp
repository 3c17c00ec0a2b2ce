#include "cli/share_link_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "cli/client_api.h"
#include "lib/outbound_ip.h"
#include "lib/paths.h"
#include "storage/preferences.h"

namespace quorvane::cli {
namespace {

bool ipv4_literal(const std::string& text, in_addr& out) { return ::inet_pton(AF_INET, text.c_str(), &out) == 1; }

bool ipv6_literal(const std::string& text, in6_addr& out) { return ::inet_pton(AF_INET6, text.c_str(), &out) == 1; }

}  // namespace

std::string share_link_host(std::string_view api_addr, const std::function<std::string()>& outbound) {
  const std::size_t colon = api_addr.rfind(':');
  if (colon == std::string_view::npos) return outbound();
  std::string_view host = api_addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return outbound();

  const std::string text(host);
  if (in_addr v4{}; ipv4_literal(text, v4)) {
    return v4.s_addr == htonl(INADDR_ANY) ? outbound() : text;
  }
  // An IPv6 address may carry a zone ("fe80::1%eth0"); in a URL its "%"
  // is written "%25".
  const std::size_t percent = text.find('%');
  const std::string address = text.substr(0, percent);
  if (in6_addr v6{}; ipv6_literal(address, v6)) {
    if (IN6_IS_ADDR_UNSPECIFIED(&v6)) return outbound();
    std::string out = "[" + address;
    if (percent != std::string::npos) out += "%25" + text.substr(percent + 1);
    return out + "]";
  }
  return text;
}

std::string share_link_host_from_preferences() {
  const model::Preferences prefs = storage::load_preferences(lib::config_dir());
  return share_link_host(prefs.api_addr.value_or(std::string(kDefaultApiAddr)), [] { return lib::outbound_ip(); });
}

}  // namespace quorvane::cli
