// The rule sets loaded into the kernel inside a private network and mount
// namespace (a forked child), read back with the host's real nft, and
// removed; and each rule set loaded both by nft from its script and by the
// daemon's own netlink transaction, listed by nft the same. The child mounts
// the cgroup2 hierarchy at /sys/fs/cgroup in its own mount namespace and
// makes one short-lived group for the tab leaf, which it removes again; the
// host's ruleset is never touched.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/run_program.h"
#include "net_nft/control.h"
#include "net_policy/allowlist.h"

namespace nn = quorvane::net_nft;
namespace np = quorvane::net_policy;

namespace {

constexpr int kSkipCode = 77;
constexpr const char* kId = "5f0c8a1e-0000-4000-8000-00000000abcd";

std::string nft_output(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
  quorvane::lib::RunRequest r;
  r.program = *nn::system_nft().locate();
  r.args = std::move(args);
  r.stdin_bytes = std::move(input);
  auto res = quorvane::lib::run_program(r);
  return res.ok() ? res->out + res->err : res.error().message;
}

bool nft_script(const std::string& script) {
  quorvane::lib::RunRequest r;
  r.program = *nn::system_nft().locate();
  r.args = {"-f", "-"};
  r.stdin_bytes = script;
  auto res = quorvane::lib::run_program(r);
  return res.ok() && res->success();
}

bool has_table(const std::string& name) {
  return nft_output({"list", "tables"}).find("table inet " + name + "\n") != std::string::npos;
}

// A table's listing with the times that run on (" expires 2m59s916ms") left out.
std::string steady_listing(const std::string& table) {
  std::string out = nft_output({"list", "table", "inet", table});
  for (std::size_t at = out.find(" expires "); at != std::string::npos; at = out.find(" expires ", at)) {
    const std::size_t end = out.find_first_of(" ,\n}", at + 9);
    out.erase(at, end - at);
  }
  return out;
}

np::IpCidr cidr(const char* text) { return *np::parse_cidr(text); }

// Every rule set, as nft loads its script and as the daemon's transaction
// loads it: the same listing, byte for byte.
void check_netlink_matches_nft(const std::string& group) {
  const std::string leaf = group + "/tab-" + kId;
  const std::string table = nn::nft_table_name(kId);
  const std::vector<np::IpCidr> ranges{
      cidr("10.0.0.0/8"),     cidr("10.1.0.0/16"),     cidr("192.0.2.0/24"),        cidr("192.0.3.0/24"),
      cidr("203.0.113.7/32"), cidr("2400:cb00::/32"),  cidr("2001:db8::/33"),       cidr("2001:db8:8000::/33"),
      cidr("fd00::1/128"),    cidr("198.51.100.0/25"), cidr("255.255.255.0/24"),
  };
  const std::vector<np::IpCidr> single{cidr("10.16.0.0/12"), cidr("2001:db8::/32")};
  const std::vector<np::IpCidr> hosts{cidr("192.0.2.9/32"), cidr("fd00::9/128")};
  const std::vector<np::IpCidr> everything{cidr("0.0.0.0/0"), cidr("10.0.0.0/8"), cidr("::/0")};
  const std::vector<std::string> one_each{"10.0.0.53", "fd00::53"};
  const std::vector<std::string> two_each{"10.0.0.53", "10.0.0.54", "fd00::53", "fd00::54", "not an address"};
  const std::vector<nn::DynElement> dyn{{cidr("192.0.2.10"), 180, "example.com"},
                                        {cidr("2001:db8::1"), 90, "v6.example"},
                                        {cidr("192.0.2.11"), 3600, "*.example-x_y"}};
  using K = nn::RuleSetKind;
  const std::vector<nn::RuleSet> sets{
      {K::kConfine, leaf, {}, {}},
      {K::kMetering, leaf, {}, {}},
      {K::kCidrAllowlist, leaf, ranges, one_each},
      {K::kCidrAllowlist, leaf, ranges, two_each},
      {K::kCidrAllowlist, leaf, single, {}},
      {K::kCidrAllowlist, leaf, hosts, two_each},
      {K::kCidrAllowlist, leaf, everything, one_each},
      {K::kDomainAllowlist, leaf, ranges, two_each},
      {K::kDomainAllowlist, leaf, single, one_each},
      {K::kDomainAllowlist, leaf, {}, {}},
  };
  for (const std::string identity : {"", "dme1"}) {
    for (std::size_t i = 0; i < sets.size(); ++i) {
      nn::TableBatch batch{nn::create_op(table, identity), nn::load_op(table, identity, sets[i])};
      if (sets[i].kind == K::kDomainAllowlist) batch.push_back(nn::add_elements_op(table, dyn));
      ASSERT_TRUE(nft_script(nn::batch_script(batch))) << nn::batch_script(batch);
      const std::string by_nft = steady_listing(table);
      ASSERT_TRUE(nft_script("delete table inet " + table + "\n"));
      const auto committed = nn::commit_batch(batch);
      ASSERT_TRUE(committed.ok()) << committed.error().message;
      EXPECT_TRUE(*committed) << i;
      EXPECT_EQ(steady_listing(table), by_nft) << "rule set " << i << " identity '" << identity << "'";
      // Loaded again over the old one in one transaction, as a replace does.
      batch[0] = nn::delete_op(table);
      EXPECT_TRUE(nn::commit_batch(batch).value_or(false)) << i;
      EXPECT_EQ(steady_listing(table), by_nft) << "replaced: rule set " << i;
      // A transaction the kernel refuses changes nothing and says so.
      batch[0] = nn::create_op(table, identity);
      EXPECT_FALSE(nn::commit_batch(batch).value_or(true)) << i;
      EXPECT_EQ(steady_listing(table), by_nft);
      ASSERT_TRUE(nn::commit_batch({nn::delete_op(table)}).value_or(false));
      EXPECT_FALSE(has_table(table));
    }
  }
  // A rule set whose control group is not there is refused, as nft refuses it.
  EXPECT_FALSE(nn::commit_batch({nn::create_op(table, ""), nn::load_op(table, "", {K::kConfine, group + "/gone", {}, {}})})
                   .value_or(true));
  EXPECT_FALSE(has_table(table));
  // One table's comment asked for by name.
  ASSERT_TRUE(nft_script("table inet " + table + " {\n  comment \"quorvane-owner dyou2\"\n}\ntable inet other {\n}\n"));
  EXPECT_EQ(nn::inet_table_comment(table).value_or(std::nullopt), std::optional<std::string>("quorvane-owner dyou2"));
  EXPECT_EQ(nn::inet_table_comment("other").value_or(std::nullopt), std::optional<std::string>(""));
  const auto absent = nn::inet_table_comment("quorvane_none");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
  (void)nft_output({"delete", "table", "inet", table});
  (void)nft_output({"delete", "table", "inet", "other"});
}


// Runs in the child, inside its own namespaces.
void check_rule_sets(const std::string& group) {
  const std::string leaf = group + "/tab-" + kId;
  const std::string table = nn::nft_table_name(kId);
  const auto cidrs = np::build_effective_allowlist({quorvane::model::NetPreset::kCloudflare}, {}, {"10.99.0.2/32"}).cidrs;
  const std::vector<std::string> resolvers{"10.0.0.53", "fd00::53"};

  EXPECT_TRUE(nn::nft_apply_net_off(kId, leaf));
  std::string listed = nft_output({"list", "table", "inet", table});
  EXPECT_NE(listed.find("comment \"quorvane net-off\""), std::string::npos) << listed;
  EXPECT_NE(listed.find("level 2 \"" + leaf + "\""), std::string::npos) << listed;

  EXPECT_TRUE(nn::nft_apply_metering(kId, leaf));
  listed = nft_output({"list", "table", "inet", table});
  EXPECT_NE(listed.find("comment \"quorvane metering\""), std::string::npos) << listed;
  EXPECT_EQ(listed.find("net-off"), std::string::npos) << "the second apply replaced the first table";

  EXPECT_TRUE(nn::nft_apply_cidr_allowlist(kId, leaf, cidrs, resolvers));
  listed = nft_output({"list", "table", "inet", table});
  EXPECT_NE(listed.find("2400:cb00::/32"), std::string::npos) << listed;
  EXPECT_NE(listed.find("10.99.0.2"), std::string::npos) << listed;
  EXPECT_NE(listed.find("ip daddr 10.0.0.53 udp dport 53 accept"), std::string::npos) << listed;

  EXPECT_TRUE(nn::nft_apply_domain_allowlist(kId, leaf, cidrs, resolvers));
  nn::nft_add_dyn_elements(kId, {{*np::parse_cidr("192.0.2.10"), 80, "example.com"},
                                 {*np::parse_cidr("2001:db8::1"), 80, "example.com"}});
  listed = nft_output({"list", "set", "inet", table, "allow_dyn"});
  EXPECT_NE(listed.find("192.0.2.10"), std::string::npos) << listed;
  EXPECT_NE(listed.find("comment \"example.com\""), std::string::npos) << listed;
  listed = nft_output({"list", "set", "inet", table, "allow_dyn6"});
  EXPECT_NE(listed.find("2001:db8::1"), std::string::npos) << listed;
  // One refused element (a comment longer than nft takes) makes the script
  // fail; the single adds that follow still land the good one.
  nn::nft_add_dyn_elements(kId, {{*np::parse_cidr("192.0.2.12"), 80, std::string(300, 'x')},
                                 {*np::parse_cidr("192.0.2.11"), 80, "a.example"}});
  listed = nft_output({"list", "set", "inet", table, "allow_dyn"});
  EXPECT_NE(listed.find("192.0.2.11"), std::string::npos) << listed;

  const auto counters = nn::nft_read_counters();
  ASSERT_TRUE(counters.has_value());
  EXPECT_EQ(counters->count(table), 1u);

  nn::nft_delete_tables(kId);
  EXPECT_FALSE(has_table(table));
  EXPECT_EQ(nn::nft_read_counters(), nn::NftCounters{});

  // A daemon's table names it in its comment, and it replaces its own ...
  const nn::NftTool me = nn::for_daemon(nn::system_nft(), "dme1");
  EXPECT_TRUE(nn::nft_apply_metering(kId, leaf, me));  // a new table
  listed = nft_output({"list", "table", "inet", table});
  EXPECT_NE(listed.find("comment \"quorvane-owner dme1\""), std::string::npos) << listed;
  EXPECT_TRUE(nn::nft_apply_net_off(kId, leaf, me));  // one replaced
  listed = nft_output({"list", "table", "inet", table});
  EXPECT_NE(listed.find("comment \"quorvane-owner dme1\""), std::string::npos) << listed;
  EXPECT_EQ(listed.find("metering"), std::string::npos) << listed;
  nn::nft_delete_tables(kId, me);
  EXPECT_FALSE(has_table(table));
  // ... but neither replaces nor deletes another daemon's table of the same
  // name; a companion that names no daemon counts as its own.
  ASSERT_TRUE(nft_script("table inet " + table + " {\n  comment \"quorvane-owner dyou2\"\n}\n" + "table inet " + table +
                         "_nat {\n}\n"));
  // The kernel's own record of the tables says whose they are as the
  // program's listing does, without their rules.
  const std::optional<nn::TableComments> comments = nn::dump_inet_table_comments();
  ASSERT_TRUE(comments.has_value());
  EXPECT_EQ(*comments, (nn::TableComments{{table, "quorvane-owner dyou2"}, {table + "_nat", ""}}));
  EXPECT_FALSE(nn::nft_apply_net_off(kId, leaf, me));
  nn::nft_delete_tables(kId, me);
  listed = nft_output({"list", "table", "inet", table});
  EXPECT_NE(listed.find("comment \"quorvane-owner dyou2\""), std::string::npos) << listed;
  EXPECT_EQ(listed.find("net-off"), std::string::npos) << listed;
  EXPECT_FALSE(has_table(table + "_nat"));
  (void)nft_output({"delete", "table", "inet", table});

  // Many tabs' metering tables in one transaction, each as its own apply
  // makes it.
  const std::vector<std::string> ids{"5f0c8a1e-0000-4000-8000-0000000000a1", "5f0c8a1e-0000-4000-8000-0000000000a2"};
  nn::nft_delete_tables_of(ids, me);
  EXPECT_EQ(nn::nft_apply_metering_all({{ids[0], leaf}, {ids[1], leaf}}, me), (std::vector<bool>{true, true}));
  for (const std::string& id : ids) {
    listed = nft_output({"list", "table", "inet", nn::nft_table_name(id)});
    EXPECT_NE(listed.find("comment \"quorvane-owner dme1\""), std::string::npos) << listed;
    EXPECT_NE(listed.find("comment \"quorvane metering\""), std::string::npos) << listed;
    nn::nft_delete_tables(id, me);
    EXPECT_FALSE(has_table(nn::nft_table_name(id)));
  }
}

int run_child() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return kSkipCode;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kSkipCode;
  if (::mount("none", "/sys/fs/cgroup", "cgroup2", 0, nullptr) != 0) return kSkipCode;
  const std::string group = "qv-nft-test-" + std::to_string(::getpid());
  const std::string group_dir = "/sys/fs/cgroup/" + group;
  const std::string leaf_dir = group_dir + "/tab-" + kId;
  if (::mkdir(group_dir.c_str(), 0755) != 0 || ::mkdir(leaf_dir.c_str(), 0755) != 0) {
    ::rmdir(group_dir.c_str());
    return kSkipCode;
  }
  check_rule_sets(group);
  check_netlink_matches_nft(group);
  ::rmdir(leaf_dir.c_str());
  ::rmdir(group_dir.c_str());
  return ::testing::Test::HasFailure() ? 1 : 0;
}

}  // namespace

TEST(RealNft, EveryRuleSetLoadsAndReadsBackInAPrivateNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace with a cgroup2 mount";
  if (!nn::system_nft().locate()) GTEST_SKIP() << "nft is not installed";
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(run_child());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kSkipCode) GTEST_SKIP() << "no private network namespace or cgroup2 mount here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's failures above";
}
