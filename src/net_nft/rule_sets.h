// The texts of a tab's firewall table in the nft script language: the table
// name, the four table kinds, the element line that adds a resolved address,
// and the address forms inside them. Every line ends with a line feed; rule
// lines are indented by four spaces, chain and set lines by two.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net_policy/ip_cidr.h"

namespace quorvane::net_nft {

// "quorvane_" and the tab id with every character other than an ASCII
// letter or digit replaced by one "_" (a multi-byte character by one "_").
// When a character was replaced and the id is not a UUID, "_" and the
// CRC-32 of the whole id (eight hexadecimal digits) follow, so that no two
// ids share a table.
std::string nft_table_name(std::string_view tab_id);

// The daemon whose tables these are (tab_reaper/identity.h) as it may go
// into a script: letters and digits only; any other text gives no identity
// at all (empty), since it would change what the script says. Every table a
// daemon loads names it in its comment, and it replaces or deletes no table
// whose comment names another daemon: two daemons in one network namespace
// with copies of one tab list share table names.
std::string table_identity_text(std::string_view identity);

// The table comment naming the daemon identity: these words (part of the
// tables' format, kept as older runs wrote them) and the identity.
inline constexpr std::string_view kIdentityCommentPrefix = "quorvane-owner ";

// The rule set with the identity's comment as the table's first statement
// (a line indented by two, after the table line); unchanged for no
// identity.
std::string with_identity_comment(std::string_view ruleset, std::string_view identity);

// The names and comments a tab's tables carry, the same whether they are
// loaded from the script text or over netlink (each text ends in a NUL, so
// `.data()` serves where a C string is wanted).
inline constexpr std::string_view kTablePrefix = "quorvane_";
inline constexpr std::string_view kConfineChain = "confine";
inline constexpr std::string_view kOutChain = "out";
inline constexpr std::string_view kDynSetNames[] = {"allow_dyn", "allow_dyn6"};
inline constexpr std::string_view kLoopbackComment = "loopback (local API)";
inline constexpr std::string_view kLoopbackResolverComment = "loopback (local API, resolver)";
inline constexpr std::string_view kRepliesComment = "replies";
inline constexpr std::string_view kNetOffDropComment = "quorvane: net-off (no internet)";
inline constexpr std::string_view kOffListDropComment = "quorvane: off-allowlist egress denied";
inline constexpr std::string_view kDnsComment = "DNS to host resolver";
inline constexpr std::string_view kDynComment = "pre-resolved (domain)";
inline constexpr std::string_view kNetOffOutComment = "quorvane net-off";
inline constexpr std::string_view kMeteringOutComment = "quorvane metering";
inline constexpr std::string_view kAllowlistOutComment = "quorvane egress allowlist";
inline constexpr std::string_view kAllowlistV4Comment = "allowlist v4";
inline constexpr std::string_view kAllowlistV6Comment = "allowlist v6";

// The companion table deleted with a tab's table.
inline constexpr std::string_view kNatSuffix = "_nat";

// Number of non-empty "/"-separated components of a control-group path.
unsigned cgroup_level(std::string_view cgroup_path);

// All eight 16-bit groups in lower-case hex without leading zeros, never
// shortened, then "/" and the prefix: 2400:cb00:0:0:0:0:0:0/32.
std::string format_ipv6_groups(const net_policy::IpCidr& cidr);
// IPv4 "a.b.c.d/p"; IPv6 as format_ipv6_groups.
std::string cidr_rule_text(const net_policy::IpCidr& cidr);

// The host's resolvers for the DNS lines: texts that parse as one address
// (standard form), split by family; any other text is left out.
struct ResolverLists {
  std::vector<std::string> v4;
  std::vector<std::string> v6;
};
ResolverLists split_resolvers(const std::vector<std::string>& resolvers);

// Rule set 1: loopback and replies only, the rest counted and dropped.
std::string nft_confine_ruleset(std::string_view table, std::string_view cgroup_path);
// Rule set 2: nothing blocked, egress counted.
std::string nft_metering_ruleset(std::string_view table, std::string_view cgroup_path);
// Rule set 3: DNS to the host's resolvers, the resolver-filled timeout sets,
// the static ranges, the rest counted and dropped.
std::string nft_domain_allowlist_ruleset(std::string_view table, std::string_view cgroup_path,
                                         const std::vector<net_policy::IpCidr>& cidrs,
                                         const std::vector<std::string>& resolvers);
// Rule set 4: DNS to the host's resolvers, the static ranges, the rest
// counted and dropped.
std::string nft_cidr_allowlist_ruleset(std::string_view table, std::string_view cgroup_path,
                                       const std::vector<net_policy::IpCidr>& cidrs,
                                       const std::vector<std::string>& resolvers);

// Which of the four rule sets a tab's table holds, with what it is built
// from: the same rule set as the texts above, in a form the kernel can be
// handed without the text.
enum class RuleSetKind { kConfine, kMetering, kDomainAllowlist, kCidrAllowlist };
struct RuleSet {
  RuleSetKind kind = RuleSetKind::kConfine;
  std::string cgroup_path;
  std::vector<net_policy::IpCidr> cidrs;     // the allowlists only
  std::vector<std::string> resolvers;        // the allowlists only
};

// The rule set's text for `table`, as the function of its kind gives it.
std::string ruleset_script(std::string_view table, const RuleSet& rules);

// One resolved address for a tab's timeout sets (the prefix of `address` is
// not used).
struct DynElement {
  net_policy::IpCidr address;
  std::uint32_t timeout_secs = 0;
  std::string name;  // the allowlisted name it was resolved for
};

// The comment of an element: the name with every byte outside
// [A-Za-z0-9._*-] removed.
std::string element_comment(std::string_view name);

// "allow_dyn { 192.0.2.10 timeout 180s comment \"example.com\" }" (the set
// "allow_dyn6" for an IPv6 address).
std::string nft_dyn_element_text(const DynElement& element);

}  // namespace quorvane::net_nft
