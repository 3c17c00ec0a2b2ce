#include "net_resolver/nameservers.h"

#include "lib/file_io.h"
#include "lib/text.h"
#include "lib/utf8.h"
#include "net_policy/ip_cidr.h"

namespace quorvane::net_resolver {
namespace {

constexpr std::string_view kKeyword = "nameserver";

}  // namespace

std::vector<std::string> nameservers_from_text(std::string_view text) {
  std::vector<std::string> out;
  if (!lib::is_valid_utf8(text)) text = {};
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() < kKeyword.size() || !line.starts_with(kKeyword)) continue;
    std::string_view rest = lib::trim_ws(line.substr(kKeyword.size()));
    if (rest.empty()) continue;
    rest = rest.substr(0, rest.find('%'));
    // A single address only: a "/" would make it a range.
    if (rest.find('/') != std::string_view::npos) continue;
    const auto addr = net_policy::parse_cidr(rest);
    if (addr) out.push_back(net_policy::address_text(*addr));
  }
  if (out.empty()) out.emplace_back(kPublicResolver);
  return out;
}

std::vector<std::string> host_nameservers(const std::string& path) {
  const auto text = lib::read_whole_file(path);
  return nameservers_from_text(text ? std::string_view(*text) : std::string_view());
}

}  // namespace quorvane::net_resolver
