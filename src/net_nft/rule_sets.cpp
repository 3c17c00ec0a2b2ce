/*
 * Builds the nft script text of a tab's firewall table one line at a time through Script, which
 * appends an indent, a text and a line feed, then hands the whole text over with take. Each
 * ruleset function opens "table inet T {", writes a confine chain where its kind has one, then
 * lets out_chain write the output-hooked chain whose single rule matches the tab's control group
 * and either jumps to confine or accepts, and closes the table. The fixed rule lines are built
 * once at namespace scope from the header's names and comments. ruleset_script picks the builder
 * by RuleSetKind, and the name, address and element helpers supply the values those lines carry.
 */
#include "net_nft/rule_sets.h"

#include <fmt/format.h>

#include "lib/id_names.h"

namespace quorvane::net_nft {
namespace {

using net_policy::IpCidr;
using net_policy::IpFamily;

// Two spaces for chain and set lines, four for rule lines inside a chain.
constexpr std::string_view kIndent1 = "  ";
constexpr std::string_view kIndent2 = "    ";
// The accept policy lets packets that no rule of this chain matches pass, so other control groups'
// traffic goes through untouched.
constexpr std::string_view kOutHook = "type filter hook output priority 0; policy accept;";

// The text is put between double quotes as it stands; the callers in this file pass only the
// header's fixed comments.
std::string comment(std::string_view text) { return fmt::format("comment \"{}\"", text); }

// The doubled braces are fmt's escape for one literal brace, so this gives "chain confine {".
const std::string kConfineOpen = fmt::format("chain {} {{", kConfineChain);
const std::string kOutOpen = fmt::format("chain {} {{", kOutChain);
const std::string kJumpConfine = fmt::format("jump {}", kConfineChain);
// The two loopback lines differ only in their comment; the cidr allowlist uses the one that
// mentions the resolver.
const std::string kLoopback = "oifname \"lo\" accept " + comment(kLoopbackComment);
const std::string kLoopbackResolver = "oifname \"lo\" accept " + comment(kLoopbackResolverComment);
const std::string kReplies = "ct state established,related accept " + comment(kRepliesComment);
// "counter drop" counts the bytes before dropping them; both drop lines carry this counter.
const std::string kNetOffDrop = "counter drop " + comment(kNetOffDropComment);
const std::string kOffListDrop = "counter drop " + comment(kOffListDropComment);
const std::string kDnsAccept = "accept " + comment(kDnsComment);
// One timeout set per family, index 0 for IPv4 and 1 for IPv6, the same order as kDynSetNames,
// which nft_dyn_element_text adds elements to.
const std::string kDynSets[] = {fmt::format("set {} {{ type ipv4_addr; flags timeout; }}", kDynSetNames[0]),
                                fmt::format("set {} {{ type ipv6_addr; flags timeout; }}", kDynSetNames[1])};
// Accepts destinations held in the timeout sets, in the same family order as kDynSets.
const std::string kDynRules[] = {fmt::format("ip daddr @{} accept {}", kDynSetNames[0], comment(kDynComment)),
                                 fmt::format("ip6 daddr @{} accept {}", kDynSetNames[1], comment(kDynComment))};

// Compares against the ASCII ranges directly, so the locale has no part in which bytes count.
bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The text being built, one line at a time.
class Script {
 public:
  // Returns itself so calls chain; each call appends exactly one line ending in '\n'.
  Script& line(std::string_view indent, std::string_view text) {
    out_.append(indent).append(text).push_back('\n');
    return *this;
  }
  // Moves the text out, so this is meant as the last call on a Script.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Puts ", " only between items: {"a","b"} gives "a, b", and an empty list gives "".
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

// The level is the number of path components, so "user.slice/app/tab" gives "level 3".
std::string socket_rule(std::string_view cgroup_path, std::string_view action, std::string_view comment) {
  return fmt::format("socket cgroupv2 level {} \"{}\" counter {} comment \"{}\"", cgroup_level(cgroup_path),
                     cgroup_path, action, comment);
}

// Four lines: the chain opening, the hook line, the one socket rule carrying the action and
// comment, and the closing brace.
void out_chain(Script& s, std::string_view cgroup_path, std::string_view action, std::string_view comment) {
  s.line(kIndent1, kOutOpen)
      .line(kIndent2, kOutHook)
      .line(kIndent2, socket_rule(cgroup_path, action, comment))
      .line(kIndent1, "}");
}

// Each family with at least one resolver gets a UDP and a TCP port-53 accept to that list; with no
// resolvers no DNS line is written.
void dns_lines(Script& s, const std::vector<std::string>& resolvers) {
  const ResolverLists r = split_resolvers(resolvers);
  if (!r.v4.empty()) {
    const std::string list = join(r.v4);
    s.line(kIndent2, fmt::format("ip daddr {{ {} }} udp dport 53 {}", list, kDnsAccept));
    s.line(kIndent2, fmt::format("ip daddr {{ {} }} tcp dport 53 {}", list, kDnsAccept));
  }
  if (!r.v6.empty()) {
    const std::string list = join(r.v6);
    s.line(kIndent2, fmt::format("ip6 daddr {{ {} }} udp dport 53 {}", list, kDnsAccept));
    s.line(kIndent2, fmt::format("ip6 daddr {{ {} }} tcp dport 53 {}", list, kDnsAccept));
  }
}

// The ranges go into one anonymous set per family; a family without ranges writes no line, so an
// empty list leaves only the final drop.
void range_lines(Script& s, const std::vector<IpCidr>& cidrs) {
  std::vector<std::string> v4;
  std::vector<std::string> v6;
  for (const IpCidr& c : cidrs) (c.family == IpFamily::kV4 ? v4 : v6).push_back(cidr_rule_text(c));
  if (!v4.empty()) s.line(kIndent2, fmt::format("ip daddr {{ {} }} accept {}", join(v4), comment(kAllowlistV4Comment)));
  if (!v6.empty()) s.line(kIndent2, fmt::format("ip6 daddr {{ {} }} accept {}", join(v6), comment(kAllowlistV6Comment)));
}

}  // namespace


// "tab 1" gives "quorvane_tab_1" followed by lib::id_hash_suffix of the id, since the space was
// replaced.
std::string nft_table_name(std::string_view tab_id) {
  std::string out(kTablePrefix);
  // Room for every id byte plus nine more for the suffix appended at the end.
  out.reserve(out.size() + tab_id.size() + 9);
  bool replaced = false;
  for (const char c : tab_id) {
    if (ascii_alnum(c)) {
      out.push_back(c);
      continue;
    }
    replaced = true;
    // A UTF-8 lead byte writes one '_' and its 10xxxxxx continuation bytes are skipped, so "é"
    // becomes a single "_".
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) out.push_back('_');  // continuation bytes add nothing
  }
  // A UUID keeps its plain name: its hyphens stand at fixed places, and a
  // hashed name ends in eight digits after its last "_", never twelve.
  if (replaced && !lib::is_uuid_text(tab_id)) out += lib::id_hash_suffix(tab_id);
  return out;
}

// All or nothing: one byte outside ASCII letters and digits yields an empty identity instead of a
// filtered one.
std::string table_identity_text(std::string_view identity) {
  for (const char c : identity) {
    if (!ascii_alnum(c)) return std::string();
  }
  return std::string(identity);
}

// The comment line goes right after the first line feed, i.e. after "table inet T {"; a text
// without a line feed is returned unchanged.
std::string with_identity_comment(std::string_view ruleset, std::string_view identity) {
  if (identity.empty()) return std::string(ruleset);
  const std::size_t first = ruleset.find('\n');
  if (first == std::string_view::npos) return std::string(ruleset);
  std::string out(ruleset.substr(0, first + 1));
  out.append(kIndent1).append("comment \"").append(kIdentityCommentPrefix).append(identity).append("\"\n");
  out.append(ruleset.substr(first + 1));
  return out;
}

// Only the step into a new component counts, so repeated, leading or trailing slashes add nothing:
// "/a//b/" gives 2, and "" or "/" gives 0.
unsigned cgroup_level(std::string_view cgroup_path) {
  unsigned level = 0;
  bool in_component = false;
  for (const char c : cgroup_path) {
    if (c == '/') {
      in_component = false;
    } else if (!in_component) {
      in_component = true;
      ++level;
    }
  }
  return level;
}

// Bytes are paired big-endian, so 0x20 and 0x01 give the group 0x2001, printed "2001"; a zero
// group prints "0".
std::string format_ipv6_groups(const IpCidr& cidr) {
  std::string out;
  for (int g = 0; g < 8; ++g) {
    const unsigned value = (static_cast<unsigned>(cidr.addr[2 * g]) << 8) | cidr.addr[2 * g + 1];
    if (g) out.push_back(':');
    out += fmt::format("{:x}", value);
  }
  return out + "/" + std::to_string(cidr.prefix);
}

std::string cidr_rule_text(const IpCidr& cidr) {
  if (cidr.family == IpFamily::kV6) return format_ipv6_groups(cidr);
  return fmt::format("{}.{}.{}.{}/{}", cidr.addr[0], cidr.addr[1], cidr.addr[2], cidr.addr[3], cidr.prefix);
}

// Per-family input order is kept, and each address is written back through address_text instead of
// as the input text.
ResolverLists split_resolvers(const std::vector<std::string>& resolvers) {
  ResolverLists out;
  for (const std::string& text : resolvers) {
    // Only a single address: a text holding "/" is a range, not a resolver.
    if (text.find('/') != std::string::npos) continue;
    const auto addr = net_policy::parse_cidr(text);
    // A text that does not parse is dropped without an error.
    if (!addr) continue;
    (addr->family == IpFamily::kV4 ? out.v4 : out.v6).push_back(net_policy::address_text(*addr));
  }
  return out;
}

// The loopback and reply accepts come before the counted drop, which then takes everything else
// the group sends.
std::string nft_confine_ruleset(std::string_view table, std::string_view cgroup_path) {
  Script s;
  s.line("", fmt::format("table inet {} {{", table))
      .line(kIndent1, kConfineOpen)
      .line(kIndent2, kLoopback)
      .line(kIndent2, kReplies)
      .line(kIndent2, kNetOffDrop)
      .line(kIndent1, "}");
  out_chain(s, cgroup_path, kJumpConfine, kNetOffOutComment);
  return s.line("", "}").take();
}

// No confine chain here: the out rule accepts, so its counter only meters egress.
std::string nft_metering_ruleset(std::string_view table, std::string_view cgroup_path) {
  Script s;
  s.line("", fmt::format("table inet {} {{", table));
  out_chain(s, cgroup_path, "accept", kMeteringOutComment);
  return s.line("", "}").take();
}

std::string nft_domain_allowlist_ruleset(std::string_view table, std::string_view cgroup_path,
                                         const std::vector<IpCidr>& cidrs,
                                         const std::vector<std::string>& resolvers) {
  Script s;
  s.line("", fmt::format("table inet {} {{", table))
      .line(kIndent1, kDynSets[0])
      .line(kIndent1, kDynSets[1])
      .line(kIndent1, kConfineOpen)
      .line(kIndent2, kLoopback)
      .line(kIndent2, kReplies);
  dns_lines(s, resolvers);
  // The set rules are written even while the sets are empty; addresses arrive later as add element
  // lines with their own timeouts.
  s.line(kIndent2, kDynRules[0]).line(kIndent2, kDynRules[1]);
  range_lines(s, cidrs);
  // The drop comes after every accept, so only traffic that none of them takes is counted and
  // dropped.
  s.line(kIndent2, kOffListDrop).line(kIndent1, "}");
  out_chain(s, cgroup_path, kJumpConfine, kAllowlistOutComment);
  return s.line("", "}").take();
}

std::string nft_cidr_allowlist_ruleset(std::string_view table, std::string_view cgroup_path,
                                       const std::vector<IpCidr>& cidrs,
                                       const std::vector<std::string>& resolvers) {
  Script s;
  s.line("", fmt::format("table inet {} {{", table))
      .line(kIndent1, kConfineOpen)
      .line(kIndent2, kLoopbackResolver)
      .line(kIndent2, kReplies);
  // DNS goes only to the host's resolvers, never to any address on port 53.
  dns_lines(s, resolvers);
  range_lines(s, cidrs);
  s.line(kIndent2, kOffListDrop).line(kIndent1, "}");
  out_chain(s, cgroup_path, kJumpConfine, kAllowlistOutComment);
  return s.line("", "}").take();
}

// Each of the four kinds returns from its case; the empty return after the switch is reached only
// for a value outside the enum.
std::string ruleset_script(std::string_view table, const RuleSet& rules) {
  switch (rules.kind) {
    case RuleSetKind::kConfine:
      return nft_confine_ruleset(table, rules.cgroup_path);
    case RuleSetKind::kMetering:
      return nft_metering_ruleset(table, rules.cgroup_path);
    case RuleSetKind::kDomainAllowlist:
      return nft_domain_allowlist_ruleset(table, rules.cgroup_path, rules.cidrs, rules.resolvers);
    case RuleSetKind::kCidrAllowlist:
      return nft_cidr_allowlist_ruleset(table, rules.cgroup_path, rules.cidrs, rules.resolvers);
  }
  return {};
}

// Filters byte by byte instead of rejecting like table_identity_text: "ex ample.com" becomes
// "example.com", with no quote or backslash left to break the quoted comment.
std::string element_comment(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (ascii_alnum(c) || c == '.' || c == '_' || c == '*' || c == '-') out.push_back(c);
  }
  return out;
}

// The set is picked by the address's family; the address is written without its prefix.
std::string nft_dyn_element_text(const DynElement& element) {
  const bool v4 = element.address.family == IpFamily::kV4;
  return fmt::format("{} {{ {} timeout {}s comment \"{}\" }}", v4 ? kDynSetNames[0] : kDynSetNames[1],
                     net_policy::address_text(element.address), element.timeout_secs, element_comment(element.name));
}

}  // namespace quorvane::net_nft
