// Any bytes as a net-allow route body, read the way the route reads it,
// turned into the tab's effective allowlist and every rule-set text.
//
// Invariants: every line of every rule set, and every element line for the
// resolvable names, fits the fixed grammar of the nft texts (so no outside
// text can add a rule, a table or a command); resolvable names are valid
// host names.
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "api_routes/route_net.h"
#include "fuzz_check.h"
#include "model/json_record.h"
#include "net_nft/rule_sets.h"
#include "net_policy/allowlist.h"

namespace qf = quorvane::fuzz;
namespace nn = quorvane::net_nft;
namespace np = quorvane::net_policy;

namespace {

const std::regex& line_grammar() {
  static const std::regex re(
      R"re(table inet quorvane_[A-Za-z0-9_]+ \{)re"
      R"re(|  set allow_dyn \{ type ipv4_addr; flags timeout; \})re"
      R"re(|  set allow_dyn6 \{ type ipv6_addr; flags timeout; \})re"
      R"re(|  chain (confine|out) \{)re"
      R"re(|  \}|\})re"
      R"re(|    oifname "lo" accept comment "loopback \(local API(, resolver)?\)")re"
      R"re(|    ct state established,related accept comment "replies")re"
      R"re(|    counter drop comment "quorvane: (net-off \(no internet\)|off-allowlist egress denied)")re"
      R"re(|    type filter hook output priority 0; policy accept;)re"
      R"re(|    socket cgroupv2 level 2 "g/tab-x" counter (accept|jump confine) comment "quorvane (metering|net-off|egress allowlist)")re"
      R"re(|    ip daddr \{ [0-9.]+(, [0-9.]+)* \} (udp|tcp) dport 53 accept comment "DNS to host resolver")re"
      R"re(|    ip6 daddr \{ [0-9a-f:.]+(, [0-9a-f:.]+)* \} (udp|tcp) dport 53 accept comment "DNS to host resolver")re"
      R"re(|    ip daddr @allow_dyn accept comment "pre-resolved \(domain\)")re"
      R"re(|    ip6 daddr @allow_dyn6 accept comment "pre-resolved \(domain\)")re"
      R"re(|    ip daddr \{ [0-9./]+(, [0-9./]+)* \} accept comment "allowlist v4")re"
      R"re(|    ip6 daddr \{ [0-9a-f:/]+(, [0-9a-f:/]+)* \} accept comment "allowlist v6")re"
      R"re(|allow_dyn6? \{ [0-9a-f:.]+ timeout [0-9]+s comment "[A-Za-z0-9._*-]*" \})re");
  return re;
}

void check_text(const std::string& text) {
  qf::check(text.empty() || text.back() == '\n', "a text ends with a line feed", text);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::string line = text.substr(pos, nl - pos);
    qf::check(std::regex_match(line, line_grammar()), "line outside the rule-set grammar", line);
    pos = nl + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = quorvane::model::parse_json_value(qf::as_text(data, size));
  if (!parsed.ok()) return 0;
  std::vector<quorvane::model::NetPreset> presets;
  for (const std::string& p : quorvane::api_routes::net_allow_entries(*parsed, "presets")) {
    if (auto preset = np::preset_from_text(p)) presets.push_back(*preset);
  }
  const auto domains = quorvane::api_routes::net_allow_entries(*parsed, "domains");
  const auto cidrs = quorvane::api_routes::net_allow_entries(*parsed, "cidrs");
  // The resolver list takes the same outside texts, as a hostile resolv.conf would.
  std::vector<std::string> resolvers = cidrs;
  resolvers.insert(resolvers.end(), domains.begin(), domains.end());

  const np::NetAllowlist allow = np::build_effective_allowlist(presets, domains, cidrs);
  qf::check(allow.domains.size() == allow.exact.size(), "one flag per name");
  check_text(nn::nft_confine_ruleset("quorvane_x", "g/tab-x"));
  check_text(nn::nft_metering_ruleset("quorvane_x", "g/tab-x"));
  check_text(nn::nft_domain_allowlist_ruleset("quorvane_x", "g/tab-x", allow.cidrs, resolvers));
  check_text(nn::nft_cidr_allowlist_ruleset("quorvane_x", "g/tab-x", allow.cidrs, resolvers));
  for (const std::string& name : np::allowlist_domains_snapshot(allow)) {
    qf::check(np::valid_domain_name(name), "a resolvable name is a host name", name);
    for (const char* addr : {"192.0.2.1", "2001:db8::1"}) {
      check_text(nn::nft_dyn_element_text({*np::parse_cidr(addr), 80, name}) + "\n");
    }
  }
  return 0;
}
