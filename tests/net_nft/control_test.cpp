#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "net_nft/control.h"
#include "net_policy/allowlist.h"

namespace nn = quorvane::net_nft;
namespace np = quorvane::net_policy;
namespace ql = quorvane::lib;
namespace fs = std::filesystem;

namespace {

// Records every run and answers from a queue of exit codes (0 when empty);
// an exit code of -1 stands for a program that could not be started.
struct FakeNft {
  std::vector<ql::RunRequest> runs;
  std::deque<int> exits;
  std::string listing;  // what "-j list ruleset" prints
  std::string tables;   // what "-t list ruleset inet" prints
  bool found = true;
  std::vector<std::string>* debug_lines = nullptr;
  std::vector<std::string>* warn_lines = nullptr;
  std::string daemon_identity;  // of the daemon whose tables it makes

  nn::NftTool tool() {
    return nn::for_daemon(nn::NftTool{[this]() -> std::optional<std::string> {
                         if (!found) return std::nullopt;
                         return std::string("/fake/nft");
                       },
                       [this](const ql::RunRequest& r) -> ql::Result<ql::RunResult> {
                         runs.push_back(r);
                         int code = 0;
                         if (!exits.empty()) {
                           code = exits.front();
                           exits.pop_front();
                         }
                         if (code < 0) return ql::make_error("spawn refused");
                         ql::RunResult res;
                         res.exit_code = code;
                         const bool list_tables = r.args == std::vector<std::string>{"-t", "list", "ruleset", "inet"};
                         if (r.capture_stdout) res.out = list_tables ? tables : listing;
                         return res;
                       },
                       [this](const std::string& line) {
                         if (debug_lines) debug_lines->push_back(line);
                       },
                       nullptr,
                       [this](const std::string& line) {
                         if (warn_lines) warn_lines->push_back(line);
                       },
                       std::string()},
                        daemon_identity);
  }

  std::vector<std::string> argv(std::size_t i) const {
    std::vector<std::string> out{runs.at(i).program};
    out.insert(out.end(), runs.at(i).args.begin(), runs.at(i).args.end());
    return out;
  }
};

const char* kId = "ab-12";
const std::vector<std::string> kListing{"/fake/nft", "-t", "list", "ruleset", "inet"};

// A table as "nft -t list ruleset inet" prints it, with a daemon identity
// comment unless `identity` is empty.
std::string listed(const std::string& table, const std::string& identity = "") {
  std::string out = "table inet " + table + " {\n";
  if (!identity.empty()) out += "\tcomment \"quorvane-owner " + identity + "\"\n";
  return out + "\tchain out {\n\t\ttype filter hook output priority filter; policy accept;\n\t}\n}\n";
}

}  // namespace

TEST(NftControl, ApplyReplacesBothTablesInOneRun) {
  const std::string table = "quorvane_ab_12_cd4015e9";
  const std::string ruleset = nn::nft_metering_ruleset(table, "g/tab-ab-12");
  const struct {
    std::string tables;
    std::string head;  // the lines before the rule set
  } cases[] = {
      {"", "create table inet " + table + " { comment \"quorvane-owner dme1\"; }\n"},
      {listed("other") + listed(table), "delete table inet " + table + "\n"},
      {listed(table + "_nat") + listed(table, "dme1"),
       "delete table inet " + table + "\ndelete table inet " + table + "_nat\n"},
      {listed(table + "_nat"),
       "delete table inet " + table + "_nat\ncreate table inet " + table + " { comment \"quorvane-owner dme1\"; }\n"},
  };
  for (const auto& c : cases) {
    FakeNft fake;
    fake.daemon_identity = "dme1";
    fake.tables = c.tables;
    EXPECT_TRUE(nn::nft_apply_metering(kId, "g/tab-ab-12", fake.tool()));
    ASSERT_EQ(fake.runs.size(), 2u) << "one listing, one load";
    EXPECT_EQ(fake.argv(0), kListing);
    EXPECT_EQ(fake.argv(1), (std::vector<std::string>{"/fake/nft", "-f", "-"}));
    EXPECT_EQ(fake.runs[1].stdin_bytes, c.head + nn::with_identity_comment(ruleset, "dme1")) << c.tables;
    EXPECT_FALSE(fake.runs[1].capture_stdout);
    EXPECT_FALSE(fake.runs[1].capture_stderr);
  }
}

TEST(NftControl, DaemonIdentityCommentsOfAListing) {
  const struct {
    const char* listing;
    nn::TableIdentities want;
  } cases[] = {
      {"", {}},
      {"table inet a {\n}\n", {{"a", ""}}},
      {"table inet a {\n\tcomment \"quorvane-owner d1i2\"\n\tchain out {\n\t}\n}\n", {{"a", "d1i2"}}},
      // A comment of another form names no daemon.
      {"table inet a {\n\tcomment \"made by hand\"\n}\n", {{"a", ""}}},
      // A chain's or a rule's comment is not the table's.
      {"table inet a {\n\tchain out {\n\t\tcomment \"quorvane-owner x9\"\n"
       "\t\tcounter accept comment \"quorvane-owner y8\"\n\t}\n}\n",
       {{"a", ""}}},
      // Braces inside quotes and multi-line elements keep the depth right.
      {"table inet a {\n\tset s {\n\t\telements = { 1.2.3.4,\n\t\t\t5.6.7.8 }\n\t}\n"
       "\tchain c {\n\t\taccept comment \"x { y\"\n\t}\n\tcomment \"quorvane-owner d2\"\n}\n"
       "table inet b {\n\tcomment \"quorvane-owner d3\"\n}\n",
       {{"a", "d2"}, {"b", "d3"}}},
      // Only inet tables; a table line inside a block is no table.
      {"table ip a {\n\tcomment \"quorvane-owner d1\"\n}\ntable inet b {\n\tchain table inet c {\n\t}\n}\n",
       {{"b", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(nn::inet_table_identities(c.listing), c.want) << c.listing;
}

TEST(NftControl, WhoseATableIs) {
  const nn::TableIdentities tables{{"plain", ""}, {"mine", "dme1"}, {"theirs", "dyou2"}};
  const struct {
    const char* table;
    const char* self;
    nn::TableClaim want;
  } cases[] = {
      {"absent", "dme1", nn::TableClaim::kAbsent},   {"plain", "dme1", nn::TableClaim::kOurs},
      {"mine", "dme1", nn::TableClaim::kOurs},       {"theirs", "dme1", nn::TableClaim::kOthers},
      {"plain", "", nn::TableClaim::kOurs},          {"mine", "", nn::TableClaim::kOthers},
  };
  for (const auto& c : cases) EXPECT_EQ(nn::table_claim(tables, c.table, c.self), c.want) << c.table << " " << c.self;
}

TEST(NftControl, AnotherDaemonsTableIsNeitherReplacedNorDeleted) {
  const std::string table = "quorvane_ab_12_cd4015e9";
  for (const std::string& theirs : {table, table + "_nat"}) {
    std::vector<std::string> warnings;
    FakeNft fake;
    fake.daemon_identity = "dme1";
    fake.warn_lines = &warnings;
    fake.tables = listed(table, theirs == table ? "dyou2" : "") + listed(table + "_nat", theirs == table ? "" : "dyou2");
    EXPECT_FALSE(nn::nft_apply_net_off(kId, "g/t", fake.tool()));
    ASSERT_EQ(fake.runs.size(), 1u) << "the listing only: nothing loaded or deleted";
    EXPECT_EQ(warnings, (std::vector<std::string>{"net_nft: table " + theirs +
                                                  " for tab ab-12 belongs to another daemon (dyou2); left as it is, "
                                                  "tab not confined by it"}));

    // Deleting the tab's tables takes only ours.
    fake.runs.clear();
    nn::nft_delete_tables(kId, fake.tool());
    ASSERT_EQ(fake.runs.size(), 2u);
    EXPECT_EQ(fake.runs[1].stdin_bytes, "delete table inet " + (theirs == table ? table + "_nat" : table) + "\n");
  }
}

TEST(NftControl, ATableOfAnotherDaemonMadeSinceTheCleanupIsFoundWhenTheCreateFails) {
  const std::string table = "quorvane_ab_12_cd4015e9";
  std::vector<std::string> warnings;
  FakeNft fake;
  fake.daemon_identity = "dme1";
  fake.warn_lines = &warnings;
  nn::NftTool tool = fake.tool();
  tool.ledger = std::make_shared<nn::TableLedger>();
  nn::nft_delete_tables_of({kId}, tool);  // nothing there yet
  fake.runs.clear();
  fake.tables = listed(table, "dyou2");
  fake.exits = {1};  // "create" refused: the table exists
  EXPECT_FALSE(nn::nft_apply_net_off(kId, "g/t", tool));
  ASSERT_EQ(fake.runs.size(), 2u);
  EXPECT_TRUE(fake.runs[0].stdin_bytes->starts_with("create table inet " + table + " {"));
  EXPECT_EQ(fake.argv(1), kListing);
  EXPECT_EQ(warnings.size(), 1u);
  // From now on the tab's tables are listed before a load.
  fake.runs.clear();
  EXPECT_FALSE(nn::nft_apply_net_off(kId, "g/t", tool));
  EXPECT_EQ(fake.runs.size(), 1u);
  EXPECT_EQ(warnings.size(), 2u);
}

TEST(NftControl, OldTablesNeverSurviveARefusedApply) {
  FakeNft refused;
  refused.tables = listed("quorvane_ab_12_cd4015e9");
  refused.exits = {0, 1, 0};  // listed; the load refused; deleted as listed
  EXPECT_FALSE(nn::nft_apply_net_off(kId, "g/t", refused.tool()));
  ASSERT_EQ(refused.runs.size(), 3u);
  EXPECT_EQ(refused.argv(0), kListing);
  EXPECT_EQ(refused.runs[2].stdin_bytes, "delete table inet quorvane_ab_12_cd4015e9\n");

  // Refused and no listing: nothing is deleted unseen (it may be another
  // daemon's), and the load only creates, so it added to no table either.
  FakeNft unlisted;
  unlisted.exits = {1, 1};
  EXPECT_FALSE(nn::nft_apply_net_off(kId, "g/t", unlisted.tool()));
  ASSERT_EQ(unlisted.runs.size(), 2u);
  EXPECT_EQ(unlisted.runs[1].stdin_bytes->substr(0, 42), "create table inet quorvane_ab_12_cd4015e9\n");
}

TEST(NftControl, DeleteTablesOnlyTouchesListedTables) {
  FakeNft none;
  nn::nft_delete_tables(kId, none.tool());
  EXPECT_EQ(none.runs.size(), 1u);  // the listing only: nothing to delete
  FakeNft both;
  both.tables = listed("quorvane_ab_12_cd4015e9_nat") + listed("quorvane_ab_12_cd4015e9");
  nn::nft_delete_tables(kId, both.tool());
  ASSERT_EQ(both.runs.size(), 2u);
  EXPECT_EQ(both.runs[1].stdin_bytes, "delete table inet quorvane_ab_12_cd4015e9\ndelete table inet quorvane_ab_12_cd4015e9_nat\n");
}

TEST(NftControl, ApplyOutcomes) {
  const auto cidrs = std::vector<np::IpCidr>{*np::parse_cidr("10.0.0.0/8")};
  const struct {
    std::deque<int> exits;
    bool found;
    bool want;
    std::size_t runs;
  } cases[] = {{{0, 0}, true, true, 2}, {{0, 2}, true, false, 2}, {{0, -1}, true, false, 2}, {{}, false, false, 0}};
  for (const auto& c : cases) {
    for (int kind = 0; kind < 4; ++kind) {
      FakeNft fake;
      fake.exits = c.exits;
      fake.found = c.found;
      bool got = false;
      switch (kind) {
        case 0: got = nn::nft_apply_net_off(kId, "g/t", fake.tool()); break;
        case 1: got = nn::nft_apply_metering(kId, "g/t", fake.tool()); break;
        case 2: got = nn::nft_apply_domain_allowlist(kId, "g/t", cidrs, {"10.0.0.53"}, fake.tool()); break;
        case 3: got = nn::nft_apply_cidr_allowlist(kId, "g/t", cidrs, {"10.0.0.53"}, fake.tool()); break;
      }
      EXPECT_EQ(got, c.want) << kind;
      EXPECT_EQ(fake.runs.size(), c.runs);
    }
  }
}

TEST(NftControl, RangeAllowlistLogsItsOutcome) {
  std::vector<std::string> lines;
  const auto cidrs = std::vector<np::IpCidr>{*np::parse_cidr("10.0.0.0/8"), *np::parse_cidr("::1")};
  FakeNft ok;
  ok.debug_lines = &lines;
  (void)nn::nft_apply_cidr_allowlist(kId, "g/t", cidrs, {}, ok.tool());
  FakeNft rejected;
  rejected.debug_lines = &lines;
  rejected.exits = {0, 1};
  (void)nn::nft_apply_cidr_allowlist(kId, "g/t", cidrs, {}, rejected.tool());
  FakeNft missing;
  missing.debug_lines = &lines;
  missing.found = false;
  (void)nn::nft_apply_cidr_allowlist(kId, "g/t", cidrs, {}, missing.tool());
  // The other kinds say nothing.
  (void)nn::nft_apply_metering(kId, "g/t", missing.tool());
  (void)nn::nft_apply_net_off(kId, "g/t", rejected.tool());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "net_nft: applied egress allowlist for tab ab-12 (2 cidrs)",
                       "net_nft: nft rejected ruleset for tab ab-12; tab unconfined at kernel level",
                       "net_nft: could not run nft for tab ab-12: nft program not found; kernel enforcement skipped",
                   }));
}

TEST(NftControl, DynElementsOneScriptThenSingleAddsWhenRefused) {
  const std::vector<nn::DynElement> elements{{*np::parse_cidr("192.0.2.10"), 80, "example.com"},
                                             {*np::parse_cidr("2001:db8::1"), 80, "example.com"}};
  FakeNft none;
  nn::nft_add_dyn_elements(kId, {}, none.tool());
  EXPECT_TRUE(none.runs.empty());

  FakeNft ok;
  nn::nft_add_dyn_elements(kId, elements, ok.tool());
  ASSERT_EQ(ok.runs.size(), 1u);
  EXPECT_EQ(ok.runs[0].stdin_bytes,
            "add element inet quorvane_ab_12_cd4015e9 allow_dyn { 192.0.2.10 timeout 80s comment \"example.com\" }\n"
            "add element inet quorvane_ab_12_cd4015e9 allow_dyn6 { 2001:db8::1 timeout 80s comment \"example.com\" }\n");

  FakeNft refused;
  refused.exits = {1, 1, 0};
  nn::nft_add_dyn_elements(kId, elements, refused.tool());
  ASSERT_EQ(refused.runs.size(), 3u);
  EXPECT_EQ(refused.argv(1), (std::vector<std::string>{"/fake/nft", "add", "element", "inet", "quorvane_ab_12_cd4015e9",
                                                       nn::nft_dyn_element_text(elements[0])}));
  EXPECT_EQ(refused.argv(2).back(), nn::nft_dyn_element_text(elements[1]));
}

TEST(NftControl, CountersWalkSkipsForeignTablesAndTakesTheCountedRules) {
  const std::string listing = R"({"nftables": [
    {"metainfo": {"version": "1.0.6"}},
    {"table": {"family": "inet", "name": "quorvane_a", "handle": 1}},
    {"rule": {"family": "ip", "table": "filter", "chain": "out", "expr": [{"counter": {"packets": 1, "bytes": 999}}]}},
    {"rule": {"family": "inet", "table": "quorvane_a", "chain": "confine", "expr": [{"accept": null}]}},
    {"rule": {"family": "inet", "table": "quorvane_a", "chain": "confine",
              "expr": [{"counter": {"packets": 2, "bytes": 120}}, {"drop": null}]}},
    {"rule": {"family": "inet", "table": "quorvane_a", "chain": "out",
              "expr": [{"match": {}}, {"counter": {"packets": 9, "bytes": 4096}}, {"counter": {"bytes": 1}}, {"jump": {"target": "confine"}}]}},
    {"rule": {"family": "inet", "table": "quorvane_m", "chain": "out", "expr": [{"counter": {"packets": 3, "bytes": 300}}, {"accept": null}]}},
    {"rule": {"family": "inet", "table": "quorvane_m", "chain": "out", "expr": [{"counter": {"packets": 3, "bytes": 310}}]}},
    {"rule": {"family": "inet", "table": "quorvane_n", "chain": "out", "expr": [{"accept": null}]}},
    {"rule": {"family": "inet", "table": "quorvane_b", "chain": "out", "expr": [{"counter": {"bytes": -5}}]}},
    {"rule": {"table": "quorvane_c", "expr": [{"counter": {"bytes": 7}}]}},
    {"rule": "not an object"}, 17
  ]})";
  auto got = nn::nft_counters_from_json(listing);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (nn::NftCounters{{"quorvane_a", {4096, 120}},
                                   {"quorvane_b", {0, 0}},
                                   {"quorvane_c", {0, 0}},
                                   {"quorvane_m", {310, 0}},
                                   {"quorvane_n", {0, 0}}}));
  EXPECT_FALSE(nn::nft_counters_from_json("{not json").has_value());
  EXPECT_EQ(nn::nft_counters_from_json("[1,2]"), nn::NftCounters{});
  EXPECT_EQ(nn::nft_counters_from_json(R"({"nftables": {}})"), nn::NftCounters{});
}

TEST(NftControl, CounterReadRunsTheJsonListing) {
  FakeNft fake;
  fake.listing = R"({"nftables": [{"rule": {"table": "quorvane_x", "chain": "out", "expr": [{"counter": {"bytes": 5}}]}}]})";
  auto got = nn::nft_read_counters(fake.tool());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->at("quorvane_x").tx_bytes, 5u);
  EXPECT_EQ(fake.argv(0), (std::vector<std::string>{"/fake/nft", "-j", "list", "ruleset"}));
  EXPECT_FALSE(fake.runs[0].stdin_bytes.has_value());
  FakeNft failing;
  failing.exits = {1};
  EXPECT_FALSE(nn::nft_read_counters(failing.tool()).has_value());
  FakeNft garbage;
  garbage.listing = "oops";
  EXPECT_FALSE(nn::nft_read_counters(garbage.tool()).has_value());
}

TEST(NftControl, ProgramLookupOrder) {
  const fs::path dir = fs::temp_directory_path() / ("qv_nft_lookup_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "fixed");
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "rel");
  auto make_exec = [](const fs::path& p) {
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, fs::perms::owner_all);
  };
  make_exec(dir / "bin" / "nft");
  const std::string fixed_file = (dir / "fixed" / "nft").string();
  const std::string path_text = "rel::" + (dir / "bin").string();
  // No fixed candidate: the absolute PATH entry, never the relative one.
  EXPECT_EQ(nn::find_nft_in({fixed_file}, path_text), (dir / "bin" / "nft").string());
  // A fixed candidate that is a directory is passed over.
  fs::create_directories(dir / "fixed" / "nft");
  EXPECT_EQ(nn::find_nft_in({fixed_file}, path_text), (dir / "bin" / "nft").string());
  fs::remove(dir / "fixed" / "nft");
  make_exec(dir / "fixed" / "nft");
  EXPECT_EQ(nn::find_nft_in({"/nonexistent/nft", fixed_file}, path_text), fixed_file);
  EXPECT_FALSE(nn::find_nft_in({}, "rel:").has_value());
  fs::remove_all(dir);
}

TEST(NftControl, StartupCleanupIsOneListingAndOneScriptForAllTabs) {
  FakeNft fake;
  fake.daemon_identity = "dme1";
  fake.tables = listed("quorvane_a") + listed("other") + listed("quorvane_c_nat", "dme1") + listed("quorvane_zz") +
                listed("quorvane_d", "dyou2");
  nn::nft_delete_tables_of({"a", "b", "c", "d"}, fake.tool());
  ASSERT_EQ(fake.runs.size(), 2u);
  EXPECT_EQ(fake.argv(0), kListing);
  // Only the listed tables of these tabs, and only ours; another instance's
  // are left alone, even for a tab of the same id.
  EXPECT_EQ(fake.runs[1].stdin_bytes, "delete table inet quorvane_a\ndelete table inet quorvane_c_nat\n");

  FakeNft clean;
  nn::nft_delete_tables_of({"a", "b"}, clean.tool());
  EXPECT_EQ(clean.runs.size(), 1u) << "nothing listed: no commit";

  // No listing (refused): nothing is deleted unseen, and the tables may
  // still be there for a later load.
  FakeNft unlisted;
  unlisted.exits = {1};
  nn::NftTool tool = unlisted.tool();
  tool.ledger = std::make_shared<nn::TableLedger>();
  nn::nft_delete_tables_of({"a", "b"}, tool);
  ASSERT_EQ(unlisted.runs.size(), 1u);
  EXPECT_TRUE(tool.ledger->may_exist("quorvane_a"));

  FakeNft missing;
  missing.found = false;
  nn::nft_delete_tables_of({"a"}, missing.tool());
  EXPECT_TRUE(missing.runs.empty());
}

TEST(NftControl, LedgerSparesRunsForTabsWithoutATable) {
  FakeNft fake;
  nn::NftTool tool = fake.tool();
  tool.ledger = std::make_shared<nn::TableLedger>();

  // Before the start-up clean-up any table may be left over.
  nn::nft_delete_tables("early", tool);
  EXPECT_EQ(fake.runs.size(), 1u);
  nn::nft_delete_tables_of({"a"}, tool);
  fake.runs.clear();

  // Afterwards a tab that never had a table costs nothing ...
  nn::nft_delete_tables("a", tool);
  nn::nft_delete_tables("fresh", tool);
  EXPECT_TRUE(fake.runs.empty());

  // ... a loaded one is its own: replaced and deleted without a listing,
  // and deleted once.
  EXPECT_TRUE(nn::nft_apply_metering("m", "g/t", tool));
  EXPECT_TRUE(nn::nft_apply_metering("m", "g/t", tool));
  ASSERT_EQ(fake.runs.size(), 2u);
  EXPECT_TRUE(fake.runs[0].stdin_bytes->starts_with("create table inet quorvane_m\n"));
  EXPECT_TRUE(fake.runs[1].stdin_bytes->starts_with("delete table inet quorvane_m\ntable inet quorvane_m {"));
  nn::nft_delete_tables("m", tool);
  EXPECT_EQ(fake.runs.size(), 3u);  // load, load, delete
  EXPECT_EQ(fake.runs[2].stdin_bytes, "delete table inet quorvane_m\n");
  nn::nft_delete_tables("m", tool);
  EXPECT_EQ(fake.runs.size(), 3u);

  // A refused load of a table that cannot have been there leaves nothing to
  // delete: the load and one listing for the cause only.
  fake.runs.clear();
  fake.exits = {1};
  EXPECT_FALSE(nn::nft_apply_metering("n", "g/t", tool));
  EXPECT_EQ(fake.runs.size(), 2u);
  nn::nft_delete_tables("n", tool);
  EXPECT_EQ(fake.runs.size(), 2u);

  // Refused while an earlier table of the tab may still be there: deleted.
  fake.runs.clear();
  EXPECT_TRUE(nn::nft_apply_metering("p", "g/t", tool));
  fake.tables = listed("quorvane_p");
  fake.exits = {1};
  EXPECT_FALSE(nn::nft_apply_metering("p", "g/t", tool));
  ASSERT_EQ(fake.runs.size(), 4u);  // load, refused load, listing, delete
  EXPECT_EQ(fake.runs[3].stdin_bytes, "delete table inet quorvane_p\n");

  // Refused because the tables are not what the ledger says (ours is gone):
  // loaded once more as listed.
  fake.runs.clear();
  fake.tables.clear();
  EXPECT_TRUE(nn::nft_apply_metering("m", "g/t", tool));
  fake.exits = {1};
  EXPECT_TRUE(nn::nft_apply_metering("m", "g/t", tool));
  ASSERT_EQ(fake.runs.size(), 4u);  // load, refused load, listing, load
  EXPECT_TRUE(fake.runs[3].stdin_bytes->starts_with("create table inet quorvane_m\n"));
}

TEST(NftControl, MeteringTablesOfManyTabsLoadInOneRunWhereTheLedgerKnowsThem) {
  FakeNft fake;
  fake.daemon_identity = "dme1";
  nn::NftTool tool = fake.tool();
  tool.ledger = std::make_shared<nn::TableLedger>();
  nn::nft_delete_tables_of({"a", "b", "c"}, tool);  // nothing listed: all known absent
  EXPECT_TRUE(nn::nft_apply_metering("c", "g/c", tool));
  fake.runs.clear();

  // One script: each absent table created, our own replaced, in order, each
  // body as the single apply writes it.
  EXPECT_EQ(nn::nft_apply_metering_all({{"a", "g/a"}, {"b", "g/b"}, {"c", "g/c"}}, tool),
            (std::vector<bool>{true, true, true}));
  ASSERT_EQ(fake.runs.size(), 1u);
  const std::string& script = *fake.runs[0].stdin_bytes;
  const std::size_t a = script.find("create table inet quorvane_a { comment \"quorvane-owner dme1\"; }\n");
  const std::size_t b = script.find("create table inet quorvane_b { comment \"quorvane-owner dme1\"; }\n");
  const std::size_t c = script.find("delete table inet quorvane_c\ntable inet quorvane_c {");
  EXPECT_TRUE(a == 0 && a < b && b < c && c != std::string::npos) << script;
  for (const char* leaf : {"g/a", "g/b", "g/c"}) EXPECT_NE(script.find(leaf), std::string::npos) << leaf;
  EXPECT_FALSE(tool.ledger->state("quorvane_a") == nn::TableState::kAbsent);

  // Refused as a whole: each tab on its own, with its own outcome.
  fake.runs.clear();
  fake.exits = {1, 0, 1, 0};
  const std::vector<bool> each = nn::nft_apply_metering_all({{"d", "g/d"}, {"e", "g/e"}}, tool);
  EXPECT_EQ(each, (std::vector<bool>{true, false}));
  EXPECT_GE(fake.runs.size(), 3u);  // the whole, then d alone, then e alone (and e's listing)

  // Tables the ledger cannot vouch for (before the clean-up) are each
  // listed and loaded as a single apply does.
  FakeNft early;
  nn::NftTool unswept = early.tool();
  unswept.ledger = std::make_shared<nn::TableLedger>();
  EXPECT_EQ(nn::nft_apply_metering_all({{"x", "g/x"}, {"y", "g/y"}}, unswept), (std::vector<bool>{true, true}));
  ASSERT_EQ(early.runs.size(), 4u);  // listing and load, twice
  EXPECT_EQ(early.argv(0), kListing);
  EXPECT_EQ(early.argv(2), kListing);
}

TEST(NftControl, TablesOfManyTabsGoTogetherWhereTheLedgerKnowsThemAndAloneElsewhere) {
  FakeNft fake;
  fake.daemon_identity = "dme1";
  nn::NftTool tool = fake.tool();
  tool.ledger = std::make_shared<nn::TableLedger>();
  fake.tables = listed("quorvane_f", "dyou2");
  nn::nft_delete_tables_of({"a", "f", "c"}, tool);  // f is another daemon's: unknown from here on
  fake.runs.clear();
  fake.tables.clear();  // gone since

  const std::vector<nn::TableLoad> loads{{"a", "table inet quorvane_a {\n  chain confine {\n  }\n}\n"},
                                         {"f", "table inet quorvane_f {\n}\n"},
                                         {"c", "table inet quorvane_c {\n  chain out {\n  }\n}\n"}};
  EXPECT_EQ(nn::nft_apply_tables_all(loads, tool), (std::vector<bool>{true, true, true}));
  ASSERT_EQ(fake.runs.size(), 3u);  // a and c in one script; f listed, then loaded alone
  const std::string& together = *fake.runs[0].stdin_bytes;
  EXPECT_NE(together.find("create table inet quorvane_a"), std::string::npos);
  EXPECT_NE(together.find("chain confine"), std::string::npos);
  EXPECT_NE(together.find("create table inet quorvane_c"), std::string::npos);
  EXPECT_EQ(together.find("quorvane_f"), std::string::npos);
  EXPECT_EQ(fake.argv(1), kListing);
  EXPECT_NE(fake.runs[2].stdin_bytes->find("create table inet quorvane_f"), std::string::npos);
}

TEST(NftControl, StartupFindsTheTablesItsEarlierRunLeftWithNoTabAndDeletesThemInOneScript) {
  FakeNft fake;
  fake.daemon_identity = "dme1";
  fake.tables = listed("quorvane_a", "dme1") + listed("quorvane_l0038", "dme1") + listed("quorvane_m0039_nat", "dme1") +
                listed("quorvane_o1", "dyou2") + listed("quorvane_old") + listed("mine", "dme1");
  // Another daemon's, one naming none (perhaps a live tab's of an older
  // build) and tables of another naming are not this daemon's to delete.
  const std::vector<std::string> left = nn::nft_delete_tables_of({"a"}, fake.tool());
  EXPECT_EQ(left, (std::vector<std::string>{"quorvane_l0038", "quorvane_m0039_nat"}));

  fake.runs.clear();
  nn::nft_delete_left_tables(left, fake.tool());
  ASSERT_EQ(fake.runs.size(), 1u);
  EXPECT_EQ(fake.runs[0].stdin_bytes, "delete table inet quorvane_l0038\ndelete table inet quorvane_m0039_nat\n");

  // Refused whole (one went since, one is another daemon's now): those
  // still there and still ours, in one more script.
  fake.runs.clear();
  fake.exits = {1};
  fake.tables = listed("quorvane_l0038", "dme1") + listed("quorvane_m0039_nat", "dyou2");
  nn::nft_delete_left_tables({"quorvane_l0038", "quorvane_m0039_nat", "quorvane_n0040"}, fake.tool());
  ASSERT_EQ(fake.runs.size(), 3u);
  EXPECT_EQ(fake.argv(1), kListing);
  EXPECT_EQ(fake.runs[2].stdin_bytes, "delete table inet quorvane_l0038\n");

  // Without an identity of its own, no table tells it is this daemon's.
  FakeNft unnamed;
  unnamed.tables = listed("quorvane_l0038") + listed("quorvane_x", "dyou2");
  EXPECT_TRUE(nn::nft_delete_tables_of({}, unnamed.tool()).empty());
}
