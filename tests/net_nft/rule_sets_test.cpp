/*
 * Checks the pure text side of the nftables layer: table names derived from tab ids, the owner
 * comment added for a daemon identity, cgroup path depth, the address forms used in rules, and the
 * full scripts for each kind of rule set. Golden strings pin each script byte for byte: rule
 * order, comments, and which optional lines appear. Smaller checks look for single lines or
 * confirm their absence, covering rule sets with empty lists and with only one address family.
 * Every helper here works only on strings, so no kernel or nft binary is needed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net_nft/rule_sets.h"
#include "net_policy/allowlist.h"

namespace nn = quorvane::net_nft;
namespace np = quorvane::net_policy;

namespace {

// Parses each text with parse_cidr and dereferences the result without checking, so every literal
// passed here must be valid.
std::vector<np::IpCidr> ranges(std::initializer_list<const char*> texts) {
  std::vector<np::IpCidr> out;
  for (const char* t : texts) out.push_back(*np::parse_cidr(t));
  return out;
}

}  // namespace

TEST(NftTexts, TableNameReplacesEveryOtherCharacterOnce) {
  // A UUID keeps its plain name; any other id with a replaced character
  // gets "_" and the CRC-32 of the whole id.
  EXPECT_EQ(nn::nft_table_name("0b7c3a4e-1f2d-4c5b-8a9e-0123456789ab"),
            "quorvane_0b7c3a4e_1f2d_4c5b_8a9e_0123456789ab");
  // Each non-alphanumeric code point becomes exactly one "_", whatever its UTF-8 length: é and €
  // each turn into a single underscore. Then a further "_" and the CRC suffix are appended.
  EXPECT_EQ(nn::nft_table_name("a.b c\u00e9d\u20ac!"), "quorvane_a_b_c_d___6a070234");
  EXPECT_EQ(nn::nft_table_name("Plain42"), "quorvane_Plain42");
  // An empty id has nothing to replace, so it gets the bare prefix and no CRC suffix.
  EXPECT_EQ(nn::nft_table_name(""), "quorvane_");
}

// The identity never changes the table name; it appears only as a comment line placed directly
// after the table line.
TEST(NftTexts, TheDaemonIdentityIsInTheTableCommentNeverInTheName) {
  const std::string id = "0b7c3a4e-1f2d-4c5b-8a9e-0123456789ab";
  const std::string ruleset = nn::nft_metering_ruleset(nn::nft_table_name(id), "g/tab-x");
  EXPECT_EQ(nn::nft_table_name(id), "quorvane_0b7c3a4e_1f2d_4c5b_8a9e_0123456789ab");
  EXPECT_EQ(nn::table_identity_text("d803i1a2b"), "d803i1a2b");
  // Any disallowed character rejects the whole identity, giving "" rather than a filtered version
  // such as "d803".
  EXPECT_EQ(nn::table_identity_text("d80;3"), "");  // only letters and digits may go into a script
  // One line after the table line; every other line as it was.
  const std::size_t first = ruleset.find('\n') + 1;
  EXPECT_EQ(nn::with_identity_comment(ruleset, "d803i1a2b"),
            ruleset.substr(0, first) + "  comment \"quorvane-owner d803i1a2b\"\n" + ruleset.substr(first));
  // An empty identity leaves the script exactly as it was.
  EXPECT_EQ(nn::with_identity_comment(ruleset, ""), ruleset);
}

// The pairs at risk are ids that would match once their separators are replaced: x.y against x_y,
// and the underscore form of the UUID against its hyphen form. Every pair of the eight ids must
// still produce distinct names.
TEST(NftTexts, TableNamesOfDifferentIdsDiffer) {
  const char* ids[] = {"x.y", "x_y", "x-y", "xy", "x__y", "0b7c3a4e_1f2d_4c5b_8a9e_0123456789ab",
                       "0b7c3a4e-1f2d-4c5b-8a9e-0123456789ab", "0b7c3a4e.1f2d.4c5b.8a9e"};
  for (const char* a : ids) {
    for (const char* b : ids) {
      if (std::string_view(a) != b) {
        EXPECT_NE(nn::nft_table_name(a), nn::nft_table_name(b)) << a << " / " << b;
      }
    }
  }
}

// Empty components from leading, trailing or doubled slashes are not counted, so "/a/b/" and
// "a//b" both give 2, and "" gives 0.
TEST(NftTexts, LevelCountsNonEmptyComponents) {
  const struct {
    const char* path;
    unsigned level;
  } cases[] = {{"a/b/tab-x", 3}, {"/a/b/", 2}, {"a//b", 2}, {"", 0}, {"tab-x", 1}};
  for (const auto& c : cases) EXPECT_EQ(nn::cgroup_level(c.path), c.level) << c.path;
}

// IPv6 ranges are written as all eight groups with no "::" compression, and cidr_rule_text clears
// host bits. split_resolvers keeps only plain addresses, not ranges or junk, and sorts them by
// family in input order; IPv6 entries come out normalized, so "FE80::0001" becomes "fe80::1".
TEST(NftTexts, AddressForms) {
  EXPECT_EQ(nn::format_ipv6_groups(*np::parse_cidr("2400:cb00::/32")), "2400:cb00:0:0:0:0:0:0/32");
  EXPECT_EQ(nn::format_ipv6_groups(*np::parse_cidr("::1")), "0:0:0:0:0:0:0:1/128");
  EXPECT_EQ(nn::cidr_rule_text(*np::parse_cidr("10.1.2.3/8")), "10.0.0.0/8");
  const nn::ResolverLists r =
      nn::split_resolvers({"192.0.2.53", "FE80::0001", "10.0.0.0/8", "not-an-address", "::1", "8.8.8.8"});
  EXPECT_EQ(r.v4, (std::vector<std::string>{"192.0.2.53", "8.8.8.8"}));
  EXPECT_EQ(r.v6, (std::vector<std::string>{"fe80::1", "::1"}));
}

// In net-off, chain confine has no hook; traffic reaches it only through the jump from out, whose
// match uses the level computed by cgroup_level.
TEST(NftTexts, NetOffAndMeteringGolden) {
  EXPECT_EQ(nn::nft_confine_ruleset("quorvane_t", "qv/tab-t"),
            "table inet quorvane_t {\n"
            "  chain confine {\n"
            "    oifname \"lo\" accept comment \"loopback (local API)\"\n"
            "    ct state established,related accept comment \"replies\"\n"
            "    counter drop comment \"quorvane: net-off (no internet)\"\n"
            "  }\n"
            "  chain out {\n"
            "    type filter hook output priority 0; policy accept;\n"
            "    socket cgroupv2 level 2 \"qv/tab-t\" counter jump confine comment \"quorvane net-off\"\n"
            "  }\n"
            "}\n");
  // The path is quoted exactly as given, slashes included, while its level counts only the
  // non-empty components: 3.
  EXPECT_EQ(nn::nft_metering_ruleset("quorvane_t", "/a/b/tab-t/"),
            "table inet quorvane_t {\n"
            "  chain out {\n"
            "    type filter hook output priority 0; policy accept;\n"
            "    socket cgroupv2 level 3 \"/a/b/tab-t/\" counter accept comment \"quorvane metering\"\n"
            "  }\n"
            "}\n");
}

TEST(NftTexts, DomainAllowlistGoldenWithEveryOptionalLine) {
  EXPECT_EQ(nn::nft_domain_allowlist_ruleset("quorvane_t", "g/tab-t", ranges({"10.1.2.3/8", "2400:cb00::/32",
                                                                              "192.168.0.0/16"}),
                                             {"192.0.2.53", "fe80::1", "127.0.0.53"}),
            "table inet quorvane_t {\n"
            "  set allow_dyn { type ipv4_addr; flags timeout; }\n"
            "  set allow_dyn6 { type ipv6_addr; flags timeout; }\n"
            "  chain confine {\n"
            "    oifname \"lo\" accept comment \"loopback (local API)\"\n"
            "    ct state established,related accept comment \"replies\"\n"
            "    ip daddr { 192.0.2.53, 127.0.0.53 } udp dport 53 accept comment \"DNS to host resolver\"\n"
            "    ip daddr { 192.0.2.53, 127.0.0.53 } tcp dport 53 accept comment \"DNS to host resolver\"\n"
            "    ip6 daddr { fe80::1 } udp dport 53 accept comment \"DNS to host resolver\"\n"
            "    ip6 daddr { fe80::1 } tcp dport 53 accept comment \"DNS to host resolver\"\n"
            "    ip daddr @allow_dyn accept comment \"pre-resolved (domain)\"\n"
            "    ip6 daddr @allow_dyn6 accept comment \"pre-resolved (domain)\"\n"
            "    ip daddr { 10.0.0.0/8, 192.168.0.0/16 } accept comment \"allowlist v4\"\n"
            "    ip6 daddr { 2400:cb00:0:0:0:0:0:0/32 } accept comment \"allowlist v6\"\n"
            "    counter drop comment \"quorvane: off-allowlist egress denied\"\n"
            "  }\n"
            "  chain out {\n"
            "    type filter hook output priority 0; policy accept;\n"
            "    socket cgroupv2 level 2 \"g/tab-t\" counter jump confine comment \"quorvane egress allowlist\"\n"
            "  }\n"
            "}\n");
}

// An empty list removes its line entirely rather than writing empty braces.
TEST(NftTexts, OptionalLinesLeftOutWithTheirLists) {
  // No resolver and no range: no DNS line and no allowlist line.
  const std::string bare = nn::nft_domain_allowlist_ruleset("quorvane_t", "g/t", {}, {});
  EXPECT_EQ(bare.find("DNS to host resolver"), std::string::npos);
  EXPECT_EQ(bare.find("allowlist v"), std::string::npos);
  // IPv6-only ranges and an IPv4-only resolver.
  const std::string v6 = nn::nft_cidr_allowlist_ruleset("quorvane_t", "g/t", ranges({"2001:db8::/32"}), {"10.0.0.53"});
  EXPECT_EQ(v6.find("allowlist v4"), std::string::npos);
  EXPECT_NE(v6.find("    ip6 daddr { 2001:db8:0:0:0:0:0:0/32 } accept comment \"allowlist v6\"\n"), std::string::npos);
  // An IPv4 resolver must not appear in an ip6 line, and an ip6 line must never be written with an
  // empty set.
  EXPECT_EQ(v6.find("ip6 daddr { 10"), std::string::npos);
  EXPECT_EQ(v6.find("ip6 daddr {  }"), std::string::npos);
}

// Unlike the domain form, this script declares no allow_dyn sets and uses a different loopback
// comment. A /32 host keeps its prefix in the v4 set.
TEST(NftTexts, RangeAllowlistSendsDnsOnlyToTheHostResolvers) {
  EXPECT_EQ(nn::nft_cidr_allowlist_ruleset("quorvane_t", "g/tab-t", ranges({"10.99.0.2/32", "2606:4700::/32"}),
                                           {"10.0.0.53"}),
            "table inet quorvane_t {\n"
            "  chain confine {\n"
            "    oifname \"lo\" accept comment \"loopback (local API, resolver)\"\n"
            "    ct state established,related accept comment \"replies\"\n"
            "    ip daddr { 10.0.0.53 } udp dport 53 accept comment \"DNS to host resolver\"\n"
            "    ip daddr { 10.0.0.53 } tcp dport 53 accept comment \"DNS to host resolver\"\n"
            "    ip daddr { 10.99.0.2/32 } accept comment \"allowlist v4\"\n"
            "    ip6 daddr { 2606:4700:0:0:0:0:0:0/32 } accept comment \"allowlist v6\"\n"
            "    counter drop comment \"quorvane: off-allowlist egress denied\"\n"
            "  }\n"
            "  chain out {\n"
            "    type filter hook output priority 0; policy accept;\n"
            "    socket cgroupv2 level 2 \"g/tab-t\" counter jump confine comment \"quorvane egress allowlist\"\n"
            "  }\n"
            "}\n");
  // Never port 53 to any address.
  const std::string none = nn::nft_cidr_allowlist_ruleset("quorvane_t", "g/t", {}, {});
  EXPECT_EQ(none.find("dport 53"), std::string::npos);
}

// The set is picked by address family, and the timeout is written in seconds.
TEST(NftTexts, ElementTextAndItsComment) {
  nn::DynElement e{*np::parse_cidr("192.0.2.10"), 180, "example.com"};
  EXPECT_EQ(nn::nft_dyn_element_text(e), "allow_dyn { 192.0.2.10 timeout 180s comment \"example.com\" }");
  // The IPv6 address is written in lowercase, compressed form. Quotes, backslashes, spaces,
  // braces, semicolons and newlines are removed from the comment, while letters, '*', '.', '_' and
  // '-' stay.
  e = nn::DynElement{*np::parse_cidr("2001:DB8::0:1"), 80, "we\"ird\\ } name;\n*.x_y-z"};
  EXPECT_EQ(nn::nft_dyn_element_text(e), "allow_dyn6 { 2001:db8::1 timeout 80s comment \"weirdname*.x_y-z\" }");
}
