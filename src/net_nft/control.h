// The per-tab firewall tables: loading a rule set, removing a tab's tables,
// adding resolved addresses to its timeout sets and reading every tab's byte
// counters back. Every call asks the kernel directly (kernel_tables.h),
// synchronously on the calling thread, and touches no other table than the
// tab's own (the start-up clean-up and the counters excepted): its cost does
// not grow with the other tabs' tables. A failure never stops the daemon or
// the tab: the tab then runs without kernel enforcement.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/result.h"
#include "net_nft/kernel_tables.h"
#include "net_nft/rule_sets.h"
#include "net_nft/table_batch.h"
#include "net_nft/table_dump.h"
#include "net_policy/ip_cidr.h"

namespace quorvane::net_nft {

inline constexpr std::string_view kLogTarget = "quorvane::net_nft";

inline constexpr std::string_view kLogRunFailed =
    "net_nft: could not run nft for tab {}: {}; kernel enforcement skipped";
inline constexpr std::string_view kLogAllowlistApplied = "net_nft: applied egress allowlist for tab {} ({} cidrs)";
inline constexpr std::string_view kLogRulesetRejected =
    "net_nft: nft rejected ruleset for tab {}; tab unconfined at kernel level";
inline constexpr std::string_view kNftNotFound = "nft program not found";
inline constexpr std::string_view kLogForeignTable =
    "net_nft: table {} for tab {} belongs to another daemon ({}); left as it is, tab not confined by it";
inline constexpr std::string_view kLogForeignTableKept = "net_nft: table {} belongs to another daemon ({}); kept";

// Where the program is looked for first, in this order. The tables are
// changed only where it is installed: a host without it has chosen no
// firewall tables, and a test hides it to keep the host's ruleset out of
// reach.
inline constexpr std::string_view kNftFixedPaths[] = {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"};

// The first fixed path that is a regular file (links followed), else the
// first absolute entry of `path_text` holding an executable "nft"; empty and
// relative entries are never used.
std::optional<std::string> find_nft_in(const std::vector<std::string>& fixed_paths, std::string_view path_text);

// What this process knows of the tab tables, so that a tab without one, or
// with one it loaded itself, costs no listing. Until the start-up clean-up
// has run every table is unknown (an earlier run of the daemon may have
// left it); afterwards a table is absent unless this process loaded it
// (ours) or found it there and left it (unknown: another daemon's, or not
// listable). A table this process loaded stays its own: no other daemon
// replaces or deletes it. Keyed by table name.
enum class TableState { kUnknown, kOurs, kAbsent };

class TableLedger {
 public:
  TableState state(const std::string& table) const;
  bool may_exist(const std::string& table) const { return state(table) != TableState::kAbsent; }
  void loading(const std::string& table) { set(table, TableState::kOurs); }
  void deleted(const std::string& table) { set(table, TableState::kAbsent); }
  void unknown(const std::string& table) { set(table, TableState::kUnknown); }
  // The start-up clean-up has removed what earlier runs left.
  void swept();

 private:
  void set(const std::string& table, TableState state);

  mutable std::mutex mu_;
  bool swept_ = false;
  std::unordered_map<std::string, TableState> known_;
};

// Whether tables may be changed here, how the kernel is asked, where debug
// and warning records go, and whose tables it makes; tests replace them.
// Without a ledger every table is unknown (asked for before it is replaced
// or deleted).
struct NftTool {
  // The nft program's path; none: no table is loaded, read or deleted.
  std::function<std::optional<std::string>()> locate;
  // One transaction: true when taken whole, false when refused (nothing of
  // it changed), an error when the kernel could not be asked.
  std::function<lib::Result<bool>(const TableBatch&)> commit;
  // One inet table's comment by its name; none when it is not there.
  std::function<lib::Result<std::optional<std::string>>(const std::string&)> table_comment;
  std::function<void(const std::string&)> debug;
  std::shared_ptr<TableLedger> ledger = nullptr;
  std::function<void(const std::string&)> warn;
  // The identity of the daemon the tables it loads belong to
  // (table_identity_text: letters and digits); empty: tables name none.
  std::string daemon_identity;
  // Every inet table with its comment (none when they cannot be had whole).
  std::function<std::optional<TableComments>()> table_comments = nullptr;
  // Every "quorvane_" table's counters (none when they cannot be had whole).
  std::function<std::optional<NftCounters>()> counters = nullptr;
};

// `tool` making the tables of the daemon of `identity`
// (table_identity_text), sharing its ledger.
NftTool for_daemon(NftTool tool, std::string_view identity);

// The inet tables that are there, each with the daemon identity its table
// comment names ("quorvane-owner <identity>"); empty when it has no
// comment or a comment of another form.
using TableIdentities = std::map<std::string, std::string>;

// Whose a table is for the daemon `self`. A table naming no daemon (loaded
// by an earlier build) counts as ours, so an upgrade still replaces it; with
// no identity of our own, only such tables are.
enum class TableClaim { kAbsent, kOurs, kOthers };
TableClaim table_claim(const TableIdentities& tables, const std::string& table, std::string_view self);

// The host's kernel over netlink, where the nft program is installed
// (looked up anew for every change), making tables that name no daemon;
// for_daemon names one, once at start-up.
const NftTool& system_nft();

// Commits one transaction through the tool: true when taken, false when
// refused, an error when the program is not there or the kernel could not
// be asked.
lib::Result<bool> nft_commit(const TableBatch& batch, const NftTool& tool = system_nft());

// Deletes the tab's table and its "_nat" companion, those the kernel names
// as ours (asked for by name), in one transaction; a table of another daemon, or any table
// when nothing can be listed, is left. Every outcome ignored. Runs nothing
// when the ledger knows the tables are not there.
void nft_delete_tables(std::string_view tab_id, const NftTool& tool = system_nft());

// The start-up clean-up: the tables earlier runs left for these tabs, all in
// one go: one dump of the tables (without their rules), then one
// transaction deleting those it shows as ours.
// Afterwards the ledger counts them gone; another daemon's tables, and all
// of them when nothing can be listed, may still be there. Every outcome
// ignored. Returns the tables of this naming ("quorvane_") the same listing
// shows with no tab among `tab_ids`, whose comment names this daemon: what
// an earlier run left of tabs closed since (a table naming no daemon, or
// another one, may be another daemon's live tab's and is not counted).
std::vector<std::string> nft_delete_tables_of(const std::vector<std::string>& tab_ids,
                                              const NftTool& tool = system_nft());

// Deletes tables nft_delete_tables_of found left with no tab, in one
// transaction; when that is refused (one went since), those the kernel still
// names as ours, in one more. Every outcome ignored.
void nft_delete_left_tables(const std::vector<std::string>& tables, const NftTool& tool = system_nft());

// Each replaces the tab's old tables with its rule set, the table comment
// naming this daemon, in one transaction (an old table is deleted even when
// the new one is refused); true only when nft exited 0. Unless the ledger
// knows the tab's tables (none, or its own table only) they are listed
// first: one of another daemon is left untouched and the apply fails with a
// warning. An absent table is created, so the load fails rather than add to
// one that appeared since; such a refusal is looked into the same way.
// The tab's tables are asked for by name, never by listing all.
// Besides that warning only the range allowlist logs (debug level).
bool nft_apply_net_off(std::string_view tab_id, std::string_view cgroup_path, const NftTool& tool = system_nft());
bool nft_apply_metering(std::string_view tab_id, std::string_view cgroup_path, const NftTool& tool = system_nft());
// The metering tables of many tabs, as nft_apply_metering gives each,
// through nft_apply_tables_all.
struct MeteringTarget {
  std::string tab_id;
  std::string cgroup_path;
};
std::vector<bool> nft_apply_metering_all(const std::vector<MeteringTarget>& tabs, const NftTool& tool = system_nft());
// Many tabs' tables, each with its rule set (for the tab's table name), as
// the nft_apply_ functions load one: in one transaction for the tabs whose
// tables the ledger knows; the others, and all of them
// when that transaction is refused, one tab at a time. One result per tab,
// in order.
struct TableLoad {
  std::string tab_id;
  RuleSet rules;
};
std::vector<bool> nft_apply_tables_all(const std::vector<TableLoad>& tabs, const NftTool& tool = system_nft());
bool nft_apply_domain_allowlist(std::string_view tab_id, std::string_view cgroup_path,
                                const std::vector<net_policy::IpCidr>& cidrs,
                                const std::vector<std::string>& resolvers, const NftTool& tool = system_nft());
bool nft_apply_cidr_allowlist(std::string_view tab_id, std::string_view cgroup_path,
                              const std::vector<net_policy::IpCidr>& cidrs,
                              const std::vector<std::string>& resolvers, const NftTool& tool = system_nft());

// Adds the addresses to the tab's timeout sets in one transaction; when
// that fails, each element on its own (one refused element keeps no other
// out).
void nft_add_dyn_elements(std::string_view tab_id, const std::vector<DynElement>& elements,
                          const NftTool& tool = system_nft());
void nft_add_element_cmd(std::string_view tab_id, const DynElement& element, const NftTool& tool = system_nft());

// Every "quorvane_" table's counters (chain "out" gives tx_bytes, the
// counted drop of chain "confine" tx_denied_bytes); none when the program
// is not there or the kernel's answer is not whole.
std::optional<NftCounters> nft_read_counters(const NftTool& tool = system_nft());

}  // namespace quorvane::net_nft
