/*
 * Chooses the host a share link names. share_link_host and base_url_host each take a host out of
 * one text, and share_link_host falls back to outbound() when no host is usable.
 * running_share_link_host uses the listen-address file under dir only when its text reads as a
 * listen address with the base URL's port; otherwise it uses the base URL's host.
 */
#include "cli/share_link_host.h"

#include "cli/client_handlers.h"
#include "lib/file_io.h"
#include "lib/listen_address.h"
#include "lib/outbound_ip.h"
#include "lib/text.h"

namespace quorvane::cli {

std::string share_link_host(std::string_view listen_addr, const std::function<std::string()>& outbound) {
  const auto split = lib::split_host_port(listen_addr);
  // A text that does not split, or that has an empty host as in ":7890", names nothing to link to.
  if (!split || split->host.empty()) return outbound();
  return lib::url_host(split->host, outbound);
}

std::string base_url_host(std::string_view base_url) {
  if (const std::size_t scheme = base_url.find("://"); scheme != std::string_view::npos) {
    base_url.remove_prefix(scheme + 3);
  }
  std::string_view authority = base_url.substr(0, base_url.find('/'));
  std::string_view host = authority;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    // "[::1]:7890" gives "[::1]" with its brackets kept; an unclosed "[" gives an empty host and
    // so the loopback text.
    host = close == std::string_view::npos ? std::string_view() : authority.substr(0, close + 1);
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    // The host ends at the last colon, so "host:7890" gives "host".
    host = authority.substr(0, colon);
  }
  return host.empty() ? std::string(lib::kLoopbackIpText) : std::string(host);
}

std::string running_share_link_host(std::string_view base_url, const std::optional<std::filesystem::path>& dir,
                                    const std::function<std::string()>& outbound) {
  if (dir) {
    if (const auto text = lib::read_small_utf8_file(*dir / lib::kListenAddressFile)) {
      const std::string_view bound = lib::trim_ws(*text);
      // A text that is no listener's address (garbled) is ignored, as a
      // missing file is, and so is anything but a small regular file.
      if (lib::reads_as_listen_address(bound) && share_link_port(bound) == share_link_port(base_url)) {
        return share_link_host(bound, outbound);
      }
    }
  }
  return base_url_host(base_url);
}

}  // namespace quorvane::cli
