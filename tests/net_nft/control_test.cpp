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

// Records every transaction as the script it stands for, and every question
// asked of the kernel; answers commits from a queue of codes (0 when empty:
// taken; -1: the kernel could not be asked; any other: refused).
struct FakeNft {
  struct Run {
    std::optional<std::string> stdin_bytes;  // the transaction's script
  };
  std::vector<Run> runs;
  std::vector<std::string> asks;  // "list", or "get <table>"
  std::deque<int> exits;
  nn::TableComments tables;  // what the kernel has
  bool listable = true;      // whether the tables can be had whole
  bool found = true;
  std::optional<nn::NftCounters> counters;
  std::vector<std::string>* debug_lines = nullptr;
  std::vector<std::string>* warn_lines = nullptr;
  std::string daemon_identity;  // of the daemon whose tables it makes

  nn::NftTool tool() {
    nn::NftTool t;
    t.locate = [this]() -> std::optional<std::string> {
      if (!found) return std::nullopt;
      return std::string("/fake/nft");
    };
    t.commit = [this](const nn::TableBatch& batch) -> ql::Result<bool> {
      runs.push_back({nn::batch_script(batch)});
      int code = 0;
      if (!exits.empty()) {
        code = exits.front();
        exits.pop_front();
      }
      if (code < 0) return ql::make_error("no netlink");
      return code == 0;
    };
    t.table_comment = [this](const std::string& table) -> ql::Result<std::optional<std::string>> {
      asks.push_back("get " + table);
      if (!listable) return ql::make_error("refused");
      const auto it = tables.find(table);
      if (it == tables.end()) return std::optional<std::string>();
      return std::optional<std::string>(it->second);
    };
    t.table_comments = [this]() -> std::optional<nn::TableComments> {
      asks.push_back("list");
      if (!listable) return std::nullopt;
      return tables;
    };
    t.counters = [this] { return counters; };
    t.debug = [this](const std::string& line) {
      if (debug_lines) debug_lines->push_back(line);
    };
    t.warn = [this](const std::string& line) {
      if (warn_lines) warn_lines->push_back(line);
    };
    return nn::for_daemon(t, daemon_identity);
  }
};

const char* kId = "ab-12";
const std::vector<std::string> kListing{"list"};
std::vector<std::string> gets(const std::string& table) { return {"get " + table, "get " + table + "_nat"}; }

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A table the kernel has, with a daemon identity comment unless `identity`
// is empty.
nn::TableComments listed(const std::string& table, const std::string& identity = "") {
  return {{table, identity.empty() ? std::string() : "quorvane-owner " + identity}};
}

nn::TableComments operator+(nn::TableComments a, const nn::TableComments& b) {
  a.insert(b.begin(), b.end());
  return a;
}

nn::RuleSet metering(const std::string& leaf) { return {nn::RuleSetKind::kMetering, leaf, {}, {}}; }

}  // namespace

TEST(NftControl, ApplyReplacesBothTablesInOneRun) {
  const std::string table = "quorvane_ab_12_cd4015e9";
  const std::string ruleset = nn::nft_metering_ruleset(table, "g/tab-ab-12");
  const struct {
    nn::TableComments tables;
    std::string head;  // the lines before the rule set
  } cases[] = {
      {{}, "create table inet " + table + " { comment \"quorvane-owner dme1\"; }\n"},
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
    EXPECT_EQ(fake.asks, gets(table)) << "the tab's own tables asked for by name, no listing of all";
    ASSERT_EQ(fake.runs.size(), 1u) << "one load";
    EXPECT_EQ(fake.runs[0].stdin_bytes, c.head + nn::with_identity_comment(ruleset, "dme1"));
  }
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
    EXPECT_EQ(fake.asks, gets(table));
    EXPECT_TRUE(fake.runs.empty()) << "nothing loaded or deleted";
    EXPECT_EQ(warnings, (std::vector<std::string>{"net_nft: table " + theirs +
                                                  " for tab ab-12 belongs to another daemon (dyou2); left as it is, "
                                                  "tab not confined by it"}));

    // Deleting the tab's tables takes only ours.
    fake.asks.clear();
    nn::nft_delete_tables(kId, fake.tool());
    EXPECT_EQ(fake.asks, gets(table));
    ASSERT_EQ(fake.runs.size(), 1u);
    EXPECT_EQ(fake.runs[0].stdin_bytes, "delete table inet " + (theirs == table ? table + "_nat" : table) + "\n");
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
  fake.asks.clear();
  fake.tables = listed(table, "dyou2");
  fake.exits = {1};  // "create" refused: the table exists
  EXPECT_FALSE(nn::nft_apply_net_off(kId, "g/t", tool));
  ASSERT_EQ(fake.runs.size(), 1u);
  EXPECT_TRUE(fake.runs[0].stdin_bytes->starts_with("create table inet " + table + " {"));
  EXPECT_EQ(fake.asks, gets(table));
  EXPECT_EQ(warnings.size(), 1u);
  // From now on the tab's tables are asked for before a load.
  fake.runs.clear();
  fake.asks.clear();
  EXPECT_FALSE(nn::nft_apply_net_off(kId, "g/t", tool));
  EXPECT_TRUE(fake.runs.empty());
  EXPECT_EQ(fake.asks, gets(table));
  EXPECT_EQ(warnings.size(), 2u);
}

TEST(NftControl, OldTablesNeverSurviveARefusedApply) {
  FakeNft refused;
  refused.tables = listed("quorvane_ab_12_cd4015e9");
  refused.exits = {1, 0};  // the load refused; deleted as found
  EXPECT_FALSE(nn::nft_apply_net_off(kId, "g/t", refused.tool()));
  ASSERT_EQ(refused.runs.size(), 2u);
  EXPECT_EQ(refused.asks, gets("quorvane_ab_12_cd4015e9"));
  EXPECT_EQ(refused.runs[1].stdin_bytes, "delete table inet quorvane_ab_12_cd4015e9\n");

  // Refused and nothing can be asked: nothing is deleted unseen (it may be
  // another daemon's), and the load only creates, so it added to no table
  // either.
  FakeNft unlisted;
  unlisted.listable = false;
  unlisted.exits = {1};
  EXPECT_FALSE(nn::nft_apply_net_off(kId, "g/t", unlisted.tool()));
  ASSERT_EQ(unlisted.runs.size(), 1u);
  EXPECT_EQ(unlisted.runs[0].stdin_bytes->substr(0, 42), "create table inet quorvane_ab_12_cd4015e9\n");
}

TEST(NftControl, DeleteTablesOnlyTouchesListedTables) {
  FakeNft none;
  nn::nft_delete_tables(kId, none.tool());
  EXPECT_TRUE(none.runs.empty());  // asked only: nothing to delete
  EXPECT_EQ(none.asks, gets("quorvane_ab_12_cd4015e9"));
  FakeNft both;
  both.tables = listed("quorvane_ab_12_cd4015e9_nat") + listed("quorvane_ab_12_cd4015e9") + listed("quorvane_other");
  nn::nft_delete_tables(kId, both.tool());
  ASSERT_EQ(both.runs.size(), 1u);
  EXPECT_EQ(both.runs[0].stdin_bytes, "delete table inet quorvane_ab_12_cd4015e9\ndelete table inet quorvane_ab_12_cd4015e9_nat\n");
}

TEST(NftControl, ApplyOutcomes) {
  const auto cidrs = std::vector<np::IpCidr>{*np::parse_cidr("10.0.0.0/8")};
  const struct {
    std::deque<int> exits;
    bool found;
    bool want;
    std::size_t runs;
  } cases[] = {{{0}, true, true, 1}, {{2}, true, false, 1}, {{-1}, true, false, 1}, {{}, false, false, 0}};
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
  rejected.exits = {1};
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
  EXPECT_EQ(refused.runs[1].stdin_bytes,
            "add element inet quorvane_ab_12_cd4015e9 " + nn::nft_dyn_element_text(elements[0]) + "\n");
  EXPECT_EQ(refused.runs[2].stdin_bytes,
            "add element inet quorvane_ab_12_cd4015e9 " + nn::nft_dyn_element_text(elements[1]) + "\n");
}

TEST(NftControl, CounterReadAsksTheKernelWhereTheProgramIs) {
  FakeNft fake;
  fake.counters = nn::NftCounters{{"quorvane_x", {5, 2}}};
  EXPECT_EQ(nn::nft_read_counters(fake.tool()), fake.counters);
  FakeNft failing;
  EXPECT_FALSE(nn::nft_read_counters(failing.tool()).has_value());
  FakeNft missing;
  missing.found = false;
  missing.counters = nn::NftCounters{};
  EXPECT_FALSE(nn::nft_read_counters(missing.tool()).has_value());
}

TEST(NftControl, StartupCleanupIsOneListingAndOneScriptForAllTabs) {
  FakeNft fake;
  fake.daemon_identity = "dme1";
  fake.tables = listed("quorvane_a") + listed("other") + listed("quorvane_c_nat", "dme1") + listed("quorvane_zz") +
                listed("quorvane_d", "dyou2");
  nn::nft_delete_tables_of({"a", "b", "c", "d"}, fake.tool());
  EXPECT_EQ(fake.asks, kListing);
  ASSERT_EQ(fake.runs.size(), 1u);
  // Only the listed tables of these tabs, and only ours; another instance's
  // are left alone, even for a tab of the same id.
  EXPECT_EQ(fake.runs[0].stdin_bytes, "delete table inet quorvane_a\ndelete table inet quorvane_c_nat\n");

  FakeNft clean;
  nn::nft_delete_tables_of({"a", "b"}, clean.tool());
  EXPECT_TRUE(clean.runs.empty()) << "nothing listed: no commit";

  // No whole listing (a dump cut short each time it is asked): nothing is
  // deleted unseen, and the tables may still be there for a later load.
  FakeNft unlisted;
  unlisted.listable = false;
  nn::NftTool tool = unlisted.tool();
  tool.ledger = std::make_shared<nn::TableLedger>();
  nn::nft_delete_tables_of({"a", "b"}, tool);
  EXPECT_TRUE(unlisted.runs.empty());
  EXPECT_GE(unlisted.asks.size(), 2u) << "a dump cut short is asked for again";
  EXPECT_TRUE(tool.ledger->may_exist("quorvane_a"));

  FakeNft missing;
  missing.found = false;
  nn::nft_delete_tables_of({"a"}, missing.tool());
  EXPECT_TRUE(missing.runs.empty());
  EXPECT_TRUE(missing.asks.empty());
}

TEST(NftControl, LedgerSparesRunsForTabsWithoutATable) {
  FakeNft fake;
  nn::NftTool tool = fake.tool();
  tool.ledger = std::make_shared<nn::TableLedger>();

  // Before the start-up clean-up any table may be left over.
  nn::nft_delete_tables("early", tool);
  EXPECT_EQ(fake.asks, gets("quorvane_early"));
  nn::nft_delete_tables_of({"a"}, tool);
  fake.runs.clear();
  fake.asks.clear();

  // Afterwards a tab that never had a table costs nothing ...
  nn::nft_delete_tables("a", tool);
  nn::nft_delete_tables("fresh", tool);
  EXPECT_TRUE(fake.runs.empty());
  EXPECT_TRUE(fake.asks.empty());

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

  EXPECT_TRUE(fake.asks.empty()) << "its own table is not asked for";

  // A refused load of a table that cannot have been there leaves nothing to
  // delete: the load and one question for the cause only.
  fake.runs.clear();
  fake.exits = {1};
  EXPECT_FALSE(nn::nft_apply_metering("n", "g/t", tool));
  EXPECT_EQ(fake.runs.size(), 1u);
  EXPECT_EQ(fake.asks, gets("quorvane_n"));
  nn::nft_delete_tables("n", tool);
  EXPECT_EQ(fake.runs.size(), 1u);

  // Refused while an earlier table of the tab may still be there: deleted.
  fake.runs.clear();
  EXPECT_TRUE(nn::nft_apply_metering("p", "g/t", tool));
  fake.tables = listed("quorvane_p");
  fake.exits = {1};
  EXPECT_FALSE(nn::nft_apply_metering("p", "g/t", tool));
  ASSERT_EQ(fake.runs.size(), 3u);  // load, refused load, delete
  EXPECT_EQ(fake.runs[2].stdin_bytes, "delete table inet quorvane_p\n");

  // Refused because the tables are not what the ledger says (ours is gone):
  // loaded once more as listed.
  fake.runs.clear();
  fake.tables.clear();
  EXPECT_TRUE(nn::nft_apply_metering("m", "g/t", tool));
  fake.exits = {1};
  EXPECT_TRUE(nn::nft_apply_metering("m", "g/t", tool));
  ASSERT_EQ(fake.runs.size(), 3u);  // load, refused load, load
  EXPECT_TRUE(fake.runs[2].stdin_bytes->starts_with("create table inet quorvane_m\n"));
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
  fake.exits = {1, 0, 1};
  const std::vector<bool> each = nn::nft_apply_metering_all({{"d", "g/d"}, {"e", "g/e"}}, tool);
  EXPECT_EQ(each, (std::vector<bool>{true, false}));
  EXPECT_EQ(fake.runs.size(), 3u);  // the whole, then d alone, then e alone

  // Tables the ledger cannot vouch for (before the clean-up) are each
  // listed and loaded as a single apply does.
  FakeNft early;
  nn::NftTool unswept = early.tool();
  unswept.ledger = std::make_shared<nn::TableLedger>();
  EXPECT_EQ(nn::nft_apply_metering_all({{"x", "g/x"}, {"y", "g/y"}}, unswept), (std::vector<bool>{true, true}));
  ASSERT_EQ(early.runs.size(), 2u);  // asked for and loaded, twice
  EXPECT_EQ(early.asks, gets("quorvane_x") + gets("quorvane_y"));
}

TEST(NftControl, TablesOfManyTabsGoTogetherWhereTheLedgerKnowsThemAndAloneElsewhere) {
  FakeNft fake;
  fake.daemon_identity = "dme1";
  nn::NftTool tool = fake.tool();
  tool.ledger = std::make_shared<nn::TableLedger>();
  fake.tables = listed("quorvane_f", "dyou2");
  nn::nft_delete_tables_of({"a", "f", "c"}, tool);  // f is another daemon's: unknown from here on
  fake.runs.clear();
  fake.asks.clear();
  fake.tables.clear();  // gone since

  const std::vector<nn::TableLoad> loads{{"a", {nn::RuleSetKind::kConfine, "g/a", {}, {}}},
                                         {"f", metering("g/f")},
                                         {"c", metering("g/c")}};
  EXPECT_EQ(nn::nft_apply_tables_all(loads, tool), (std::vector<bool>{true, true, true}));
  ASSERT_EQ(fake.runs.size(), 2u);  // a and c in one transaction; f asked for, then loaded alone
  const std::string& together = *fake.runs[0].stdin_bytes;
  EXPECT_NE(together.find("create table inet quorvane_a"), std::string::npos);
  EXPECT_NE(together.find("chain confine"), std::string::npos);
  EXPECT_NE(together.find("create table inet quorvane_c"), std::string::npos);
  EXPECT_EQ(together.find("quorvane_f"), std::string::npos);
  EXPECT_EQ(fake.asks, gets("quorvane_f"));
  EXPECT_NE(fake.runs[1].stdin_bytes->find("create table inet quorvane_f"), std::string::npos);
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
  fake.asks.clear();
  fake.exits = {1};
  fake.tables = listed("quorvane_l0038", "dme1") + listed("quorvane_m0039_nat", "dyou2");
  nn::nft_delete_left_tables({"quorvane_l0038", "quorvane_m0039_nat", "quorvane_n0040"}, fake.tool());
  ASSERT_EQ(fake.runs.size(), 2u);
  EXPECT_EQ(fake.asks, (std::vector<std::string>{"get quorvane_l0038", "get quorvane_m0039_nat", "get quorvane_n0040"}));
  EXPECT_EQ(fake.runs[1].stdin_bytes, "delete table inet quorvane_l0038\n");

  // Without an identity of its own, no table tells it is this daemon's.
  FakeNft unnamed;
  unnamed.tables = listed("quorvane_l0038") + listed("quorvane_x", "dyou2");
  EXPECT_TRUE(nn::nft_delete_tables_of({}, unnamed.tool()).empty());
}
