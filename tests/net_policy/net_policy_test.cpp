/*
 * Table-driven checks of the network allowlist code. parse_cidr turns address text into a range
 * with its host bits cleared, or refuses it. build_effective_allowlist joins presets, hand-written
 * domains and hand-written ranges, in that order. The domain helpers normalise names and mark
 * which are exact host names. cidr_text prints a parsed range back as text, so each expectation is
 * a plain string, and every test builds its own allowlist with no shared state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net_policy/allowlist.h"
#include "net_policy/ip_cidr.h"

namespace np = quorvane::net_policy;
using quorvane::model::NetPreset;

namespace {

// "address/prefix" of a parsed range, for comparing in tables.
std::string cidr_text(const np::IpCidr& c) { return np::address_text(c) + "/" + std::to_string(c.prefix); }

}  // namespace

TEST(ParseCidr, AcceptedTextsAndTheirNetworks) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"192.168.1.7", "192.168.1.7/32"},
      {"::1", "::1/128"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"1.2.3.4/0", "0.0.0.0/0"},
      {"10.0.0.0/+8", "10.0.0.0/8"},
      {"10.0.0.0/032", "10.0.0.0/32"},
      {"10.0.0.0/00000000016", "10.0.0.0/16"},
      {"2001:db8::1/32", "2001:db8::/32"},
      {"2a06:98c0::/29", "2a06:98c0::/29"},
      {"2001:db8:ffff::1/127", "2001:db8:ffff::/127"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4/128"},
  };
  for (const auto& c : cases) {
    auto got = np::parse_cidr(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(cidr_text(*got), c.want) << c.text;
  }
}

// Refused texts include prefixes wider than the family (33, 130, 256), signs with no digits, hex,
// surrounding blanks, a second slash, zone suffixes such as %eth0, a zero-padded octet, too few or
// too many octets, and empty text.
TEST(ParseCidr, RefusedTexts) {
  for (const char* text :
       {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/+", "10.0.0.0/-", " 10.0.0.0/8", "10.0.0.0/8 ",
        "10.0.0.0/8/9", "2001:db8::1/130", "10.0.0.0/256", "10.0.0.0/1x", "fe80::1%eth0", "fe80::1%eth0/64",
        "010.0.0.1", "1.2.3", "1.2.3.4.5", "300.1.1.1", "word", "", "/8", "10.0.0.0/0x8"}) {
    EXPECT_FALSE(np::parse_cidr(text).has_value()) << text;
  }
  // The text is ten bytes long with a NUL inside, so its refusal shows the input is not cut at the
  // NUL.
  EXPECT_FALSE(np::parse_cidr(std::string("1.2.3.4\0/8", 10)).has_value());
}

TEST(Allowlist, CloudflarePresetGivesItsRangesInOrder) {
  const np::NetAllowlist a = np::build_effective_allowlist({NetPreset::kCloudflare}, {}, {});
  // The preset yields 22 ranges: the first 15 are IPv4 and the last 7 are IPv6. Indexes 0 and 21
  // pin both ends of that order.
  ASSERT_EQ(a.cidrs.size(), 22u);
  EXPECT_TRUE(a.domains.empty());
  for (std::size_t i = 0; i < 22; ++i) {
    EXPECT_EQ(a.cidrs[i].family, i < 15 ? np::IpFamily::kV4 : np::IpFamily::kV6) << i;
  }
  EXPECT_EQ(cidr_text(a.cidrs[0]), "173.245.48.0/20");
  EXPECT_EQ(cidr_text(a.cidrs[21]), "2c0f:f248::/32");
}

TEST(Allowlist, PresetsThenDomainsThenRangesWithDuplicatesKept) {
  const np::NetAllowlist a = np::build_effective_allowlist(
      {NetPreset::kClaudeCode, NetPreset::kCloudflare, NetPreset::kClaudeCode}, {"API.Anthropic.com."},
      {"10.1.2.3/8", "not an address", "2001:db8::1/130", "173.245.48.0/20"});
  // The domain list holds the preset's host once, even though the preset is given twice and a
  // hand-written domain is also given.
  EXPECT_EQ(a.domains, (std::vector<std::string>{std::string(np::kClaudeCodeHost)}));
  EXPECT_EQ(a.exact, (std::vector<bool>{true}));
  // There are 24 ranges: the preset's 22, taken once, then the two hand ranges that parse. "not an
  // address" and the /130 are dropped, and index 22 shows that hand ranges follow the preset's.
  ASSERT_EQ(a.cidrs.size(), 24u);
  EXPECT_EQ(cidr_text(a.cidrs[22]), "10.0.0.0/8");
  EXPECT_EQ(a.cidrs[23], a.cidrs[0]);  // the same range by preset and by hand
}

// Names are lowercased and lose trailing dots and surrounding blanks. "*.x" is stored as x and is
// not exact unless bare x also appears, in either order. Entries that reduce to nothing vanish.
// Names with quotes, empty labels, spaces, a 64-byte label or non-ASCII text stay but are not
// exact. A 63-byte label and underscores are exact.
TEST(Allowlist, DomainNormalisationTable) {
  const struct {
    std::vector<std::string> in;
    std::vector<std::string> domains;
    std::vector<bool> exact;
  } cases[] = {
      {{"Example.COM.", "*.example.com", "  api.example.com \t"},
       {"example.com", "api.example.com"},
       {true, true}},
      {{"*.example.com"}, {"example.com"}, {false}},
      {{"*.example.com", "example.com"}, {"example.com"}, {true}},
      {{"*.", "*...", "...", " \u00a0 ", ""}, {}, {}},
      {{"Example.com...", "EXAMPLE.com"}, {"example.com"}, {true}},
      // Names that are not plain host names stay (the tab stays restricted)
      // but are never exact, so nothing resolves or scripts them.
      {{"*"}, {"*"}, {false}},
      {{"bad\"name.com", "a..b", "x y.com", std::string(64, 'a') + ".com", "caf\u00e9.fr"},
       {"bad\"name.com", "a..b", "x y.com", std::string(64, 'a') + ".com", "caf\u00e9.fr"},
       {false, false, false, false, false}},
      {{std::string(63, 'a') + ".com", "under_score-ok.example"},
       {std::string(63, 'a') + ".com", "under_score-ok.example"},
       {true, true}},
  };
  for (const auto& c : cases) {
    const np::NetAllowlist a = np::build_effective_allowlist({}, c.in, {});
    // The first input names the failing row.
    EXPECT_EQ(a.domains, c.domains) << c.in.front();
    EXPECT_EQ(a.exact, c.exact) << c.in.front();
  }
}

TEST(Allowlist, SnapshotHoldsTheExactNamesOnly) {
  np::NetAllowlist a;
  // allowlist_push_domain normalises each entry the same way build_effective_allowlist does.
  for (const char* d : {"one.example", "*.two.example", "three.example", "bad name"}) np::allowlist_push_domain(a, d);
  // Only entries marked exact reach the snapshot: the wildcard and the name with a space are left
  // out.
  EXPECT_EQ(np::allowlist_domains_snapshot(a), (std::vector<std::string>{"one.example", "three.example"}));
}

TEST(Allowlist, PresetWordsAreExactAndCaseSensitive) {
  EXPECT_EQ(np::preset_from_text("claude-code"), NetPreset::kClaudeCode);
  EXPECT_EQ(np::preset_from_text("cloudflare"), NetPreset::kCloudflare);
  EXPECT_FALSE(np::preset_from_text("Cloudflare").has_value());
  EXPECT_FALSE(np::preset_from_text("cloudflare ").has_value());
}
