#include "net_nft/control.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include <fmt/format.h>

#include "lib/log.h"
#include "lib/process.h"

namespace quorvane::net_nft {
namespace {


bool regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string identity_in_comment(std::string_view comment);

// Whether tables may be changed at all: kNftNotFound without the program.
lib::Result<bool> usable(const NftTool& tool) {
  if (!tool.locate || !tool.locate()) return lib::make_error(std::string(kNftNotFound));
  return true;
}

// Every inet table and the daemon identity it names (the tables alone, no
// rules); an error when they cannot be had whole, kNftNotFound without the
// program (nothing can have been loaded with it either). A dump a change
// cut short is asked for again.
lib::Result<TableIdentities> listed_tables(const NftTool& tool) {
  if (auto u = usable(tool); !u.ok()) return u.error();
  constexpr int kTries = 3;
  for (int i = 0; i < kTries && tool.table_comments; ++i) {
    if (std::optional<TableComments> comments = tool.table_comments()) {
      TableIdentities out;
      for (const auto& [table, comment] : *comments) out.emplace(table, identity_in_comment(comment));
      return out;
    }
  }
  return lib::make_error("the tables could not be listed");
}

// Those of `tables` that are there, each asked for by name; none when one
// cannot be asked for.
std::optional<TableIdentities> look_up(const NftTool& tool, const std::vector<std::string>& tables) {
  if (!usable(tool).ok() || !tool.table_comment) return std::nullopt;
  TableIdentities out;
  for (const std::string& t : tables) {
    auto comment = tool.table_comment(t);
    if (!comment.ok()) return std::nullopt;
    if (*comment) out.emplace(t, identity_in_comment(**comment));
  }
  return out;
}

std::vector<std::string> tab_tables(std::string_view tab_id) {
  const std::string table = nft_table_name(tab_id);
  return {table, table + std::string(kNatSuffix)};
}

void say(const std::function<void(const std::string&)>& sink, const std::string& line) {
  if (sink) sink(line);
}

TableBatch delete_lines(const std::vector<std::string>& tables) {
  TableBatch out;
  for (const std::string& t : tables) out.push_back(delete_op(t));
  return out;
}

TableBatch operator+(TableBatch a, TableBatch b) {
  a.insert(a.end(), std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()));
  return a;
}

// Deletes those of `tables` the listing shows as ours, in one script. The
// ledger keeps another daemon's as present; `found_foreign` gets the first
// of them with the daemon identity it names.
void delete_ours(const std::vector<std::string>& tables, const TableIdentities& listed, const NftTool& tool,
                 std::optional<std::pair<std::string, std::string>>* found_foreign = nullptr) {
  std::vector<std::string> ours;
  for (const std::string& t : tables) {
    switch (table_claim(listed, t, tool.daemon_identity)) {
      case TableClaim::kAbsent:
        break;
      case TableClaim::kOurs:
        ours.push_back(t);
        break;
      case TableClaim::kOthers:
        say(tool.debug, fmt::format(fmt::runtime(kLogForeignTableKept), t, listed.at(t)));
        if (found_foreign != nullptr && !*found_foreign) found_foreign->emplace(t, listed.at(t));
        break;
    }
  }
  if (!ours.empty()) (void)nft_commit(delete_lines(ours), tool);
  if (tool.ledger) {
    for (const std::string& t : tables) {
      if (table_claim(listed, t, tool.daemon_identity) == TableClaim::kOthers) {
        tool.ledger->unknown(t);
      } else {
        tool.ledger->deleted(t);
      }
    }
  }
}

// The tab's tables cleared of what is ours; the first one of another daemon
// with the daemon identity it names, if any. Nothing is deleted when they
// cannot be asked for.
std::optional<std::pair<std::string, std::string>> clear_tab_tables(std::string_view tab_id, const NftTool& tool) {
  std::optional<std::pair<std::string, std::string>> foreign;
  const std::vector<std::string> tables = tab_tables(tab_id);
  if (const auto listed = look_up(tool, tables)) delete_ours(tables, *listed, tool, &foreign);
  return foreign;
}

// Creates the table, failing when it exists, its comment naming the daemon.
TableBatch create_line(const std::string& table, std::string_view identity) {
  return {create_op(table, std::string(identity))};
}

// The lines before a rule set that replace the tab's tables as listed:
// ours that are there deleted, the table created when it is not there.
TableBatch head_for(const std::vector<std::string>& tables, const TableIdentities& listed, std::string_view identity) {
  std::vector<std::string> ours;
  for (const std::string& t : tables) {
    if (listed.count(t)) ours.push_back(t);
  }
  TableBatch head = delete_lines(ours);
  if (!listed.count(tables[0])) head = std::move(head) + create_line(tables[0], identity);
  return head;
}

// The first of the tab's tables that is another daemon's, with that daemon's identity.
std::optional<std::pair<std::string, std::string>> foreign_in(const std::vector<std::string>& tables,
                                                               const TableIdentities& listed, std::string_view identity) {
  for (const std::string& t : tables) {
    if (table_claim(listed, t, identity) == TableClaim::kOthers) return std::make_pair(t, listed.at(t));
  }
  return std::nullopt;
}

// Replaces the tab's tables with the rule set in one transaction: a table left by an earlier spawn is deleted in the same commit
// that loads the new one, so the tab is never without its table in between.
// When the load is refused no old table of ours survives either. A table of
// another daemon is never deleted or added to: unless the ledger knows the
// tab's tables (its own or none), they are asked for first; an absent table is
// created by a "create", which fails when the table has appeared since.
// None: a table of the tab is another daemon's (warned); nothing was loaded.
std::optional<lib::Result<bool>> replace_table(std::string_view tab_id, const RuleSet& rules, const NftTool& tool) {
  const std::vector<std::string> tables = tab_tables(tab_id);
  const std::string& table = tables[0];
  const TableBatch body{load_op(table, tool.daemon_identity, rules)};
  auto foreign = [&](const std::pair<std::string, std::string>& other) -> std::optional<lib::Result<bool>> {
    say(tool.warn, fmt::format(fmt::runtime(kLogForeignTable), other.first, tab_id, other.second));
    if (tool.ledger) tool.ledger->unknown(other.first);
    return std::nullopt;
  };
  auto note_loaded = [&] {
    if (!tool.ledger) return;
    tool.ledger->loading(table);
    tool.ledger->deleted(tables[1]);
  };
  // As listed: refused, the transaction changed nothing, so what the
  // listing shows of ours is deleted.
  auto load_listed = [&](const TableIdentities& listed) -> std::optional<lib::Result<bool>> {
    if (const auto other = foreign_in(tables, listed, tool.daemon_identity)) return foreign(*other);
    auto loaded = nft_commit(head_for(tables, listed, tool.daemon_identity) + body, tool);
    if (loaded.ok() && *loaded) {
      note_loaded();
    } else if (loaded.ok()) {
      delete_ours(tables, listed, tool);
    }
    return loaded;
  };

  const TableState main = tool.ledger ? tool.ledger->state(table) : TableState::kUnknown;
  const TableState nat = tool.ledger ? tool.ledger->state(tables[1]) : TableState::kUnknown;
  if (main != TableState::kUnknown && nat == TableState::kAbsent) {
    const TableBatch head = main == TableState::kOurs ? delete_lines({table}) : create_line(table, tool.daemon_identity);
    auto loaded = nft_commit(head + body, tool);
    if (!loaded.ok()) return loaded;
    if (*loaded) {
      note_loaded();
      return loaded;
    }
    // Refused: a rule set the kernel does not take, or tables other than
    // the ledger says (another daemon's made since). Asking for them tells.
    const auto listed = look_up(tool, tables);
    if (!listed) return loaded;
    if (const auto other = foreign_in(tables, *listed, tool.daemon_identity)) return foreign(*other);
    if (batch_script(head_for(tables, *listed, tool.daemon_identity)) == batch_script(head)) {
      delete_ours(tables, *listed, tool);
      return loaded;
    }
    return load_listed(*listed);
  }
  if (const auto listed = look_up(tool, tables)) return load_listed(*listed);
  // Nothing can be asked: only a table that is not there is loaded.
  auto loaded = nft_commit(create_line(table, tool.daemon_identity) + body, tool);
  if (loaded.ok() && *loaded && tool.ledger) tool.ledger->loading(table);
  return loaded;
}

// The daemon identity a table comment names; empty for any other comment.
std::string identity_in_comment(std::string_view comment) {
  if (!comment.starts_with(kIdentityCommentPrefix)) return {};
  return std::string(comment.substr(kIdentityCommentPrefix.size()));
}

}  // namespace

TableState TableLedger::state(const std::string& table) const {
  std::lock_guard<std::mutex> g(mu_);
  if (const auto it = known_.find(table); it != known_.end()) return it->second;
  return swept_ ? TableState::kAbsent : TableState::kUnknown;
}

void TableLedger::set(const std::string& table, TableState state) {
  std::lock_guard<std::mutex> g(mu_);
  known_[table] = state;
}

void TableLedger::swept() {
  std::lock_guard<std::mutex> g(mu_);
  swept_ = true;
}

std::optional<std::string> find_nft_in(const std::vector<std::string>& fixed_paths, std::string_view path_text) {
  for (const std::string& p : fixed_paths) {
    if (regular_file(p)) return p;
  }
  return lib::resolve_program_in("nft", path_text);
}

const NftTool& system_nft() {
  static const NftTool* tool = new NftTool{
      [] {
        const char* path = std::getenv("PATH");
        return find_nft_in(std::vector<std::string>(std::begin(kNftFixedPaths), std::end(kNftFixedPaths)),
                           path != nullptr ? path : "");
      },
      [](const TableBatch& batch) { return commit_batch(batch); },
      [](const std::string& table) { return inet_table_comment(table); },
      [](const std::string& line) { QV_DEBUG(kLogTarget, "{}", line); },
      std::make_shared<TableLedger>(),
      [](const std::string& line) { QV_WARN(kLogTarget, "{}", line); },
      std::string(),
      [] { return dump_inet_table_comments(); },
      [] { return dump_rule_counters(); }};
  return *tool;
}

NftTool for_daemon(NftTool tool, std::string_view identity) {
  tool.daemon_identity = table_identity_text(identity);
  return tool;
}

lib::Result<bool> nft_commit(const TableBatch& batch, const NftTool& tool) {
  if (auto u = usable(tool); !u.ok()) return u.error();
  if (!tool.commit) return lib::make_error(std::string(kNftNotFound));
  return tool.commit(batch);
}

TableClaim table_claim(const TableIdentities& tables, const std::string& table, std::string_view self) {
  const auto it = tables.find(table);
  if (it == tables.end()) return TableClaim::kAbsent;
  if (it->second.empty() || it->second == self) return TableClaim::kOurs;
  return TableClaim::kOthers;
}

void nft_delete_tables(std::string_view tab_id, const NftTool& tool) {
  const std::vector<std::string> tables = tab_tables(tab_id);
  if (tool.ledger && tool.ledger->state(tables[1]) == TableState::kAbsent) {
    switch (tool.ledger->state(tables[0])) {
      case TableState::kAbsent:
        return;
      case TableState::kOurs:
        // Its own table, loaded by this process: nothing to ask first.
        (void)nft_commit(delete_lines({tables[0]}), tool);
        tool.ledger->deleted(tables[0]);
        return;
      case TableState::kUnknown:
        break;
    }
  }
  // Deleting a table that is not there still costs a commit: only the
  // tables the kernel names are deleted, in one transaction.
  (void)clear_tab_tables(tab_id, tool);
}

std::vector<std::string> nft_delete_tables_of(const std::vector<std::string>& tab_ids, const NftTool& tool) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for (const std::string& id : tab_ids) {
    for (std::string name : tab_tables(id)) {
      if (seen.insert(name).second) names.push_back(std::move(name));
    }
  }
  std::vector<std::string> left;
  auto run = listed_tables(tool);
  if (run.ok()) {
    const TableIdentities& listed = *run;
    if (!names.empty()) delete_ours(names, listed, tool);
    // Only a table that names this daemon is known to be its own: one that
    // names none may be a live tab's of another daemon of an older build.
    for (const auto& [table, identity] : listed) {
      if (table.starts_with(kTablePrefix) && !seen.count(table) && !tool.daemon_identity.empty() &&
          identity == tool.daemon_identity) {
        left.push_back(table);
      }
    }
  } else if (tool.ledger) {
    // No program: nothing can have been loaded with it either. Unlisted:
    // whatever is there stays, and may still be found later.
    const bool no_program = !run.ok() && run.error().message == kNftNotFound;
    for (const std::string& name : names) {
      if (no_program) {
        tool.ledger->deleted(name);
      } else {
        tool.ledger->unknown(name);
      }
    }
  }
  if (tool.ledger) tool.ledger->swept();
  return left;
}

void nft_delete_left_tables(const std::vector<std::string>& tables, const NftTool& tool) {
  if (tables.empty()) return;
  const auto ran = nft_commit(delete_lines(tables), tool);
  if (ran.ok() && *ran) return;
  // One transaction fails whole when one table has gone since: those still
  // there, and still this daemon's, go in one more.
  const auto listed = look_up(tool, tables);
  if (!listed) return;
  std::vector<std::string> still;
  for (const std::string& t : tables) {
    const auto it = listed->find(t);
    if (it != listed->end() && it->second == tool.daemon_identity) still.push_back(t);
  }
  if (!still.empty()) (void)nft_commit(delete_lines(still), tool);
}

namespace {

bool loaded(const std::optional<lib::Result<bool>>& r) { return r && r->ok() && **r; }

}  // namespace

bool nft_apply_net_off(std::string_view tab_id, std::string_view cgroup_path, const NftTool& tool) {
  return loaded(replace_table(tab_id, {RuleSetKind::kConfine, std::string(cgroup_path), {}, {}}, tool));
}

bool nft_apply_metering(std::string_view tab_id, std::string_view cgroup_path, const NftTool& tool) {
  return loaded(replace_table(tab_id, {RuleSetKind::kMetering, std::string(cgroup_path), {}, {}}, tool));
}

std::vector<bool> nft_apply_tables_all(const std::vector<TableLoad>& tabs, const NftTool& tool) {
  // One transaction holds the tabs whose tables the ledger knows (none of
  // another daemon: none at all, or its own), one commit for them all. The
  // others are asked for and loaded one at a time.
  std::vector<bool> out(tabs.size(), false);
  std::vector<std::size_t> together;
  std::vector<std::size_t> alone;
  TableBatch script;
  std::unordered_set<std::string> tables_seen;
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    const std::vector<std::string> tables = tab_tables(tabs[i].tab_id);
    const TableState main = tool.ledger ? tool.ledger->state(tables[0]) : TableState::kUnknown;
    if (main == TableState::kUnknown || tool.ledger->state(tables[1]) != TableState::kAbsent ||
        !tables_seen.insert(tables[0]).second) {
      alone.push_back(i);
      continue;
    }
    together.push_back(i);
    script = std::move(script) +
             (main == TableState::kOurs ? delete_lines({tables[0]}) : create_line(tables[0], tool.daemon_identity));
    script.push_back(load_op(tables[0], tool.daemon_identity, tabs[i].rules));
  }
  if (together.size() > 1) {
    auto ran = nft_commit(script, tool);
    if (ran.ok() && *ran) {
      for (const std::size_t i : together) {
        const std::vector<std::string> tables = tab_tables(tabs[i].tab_id);
        tool.ledger->loading(tables[0]);
        tool.ledger->deleted(tables[1]);
        out[i] = true;
      }
      together.clear();
    }
    // Refused as a whole (nothing changed): each tab on its own tells which.
  }
  alone.insert(alone.end(), together.begin(), together.end());
  std::sort(alone.begin(), alone.end());
  for (const std::size_t i : alone) out[i] = loaded(replace_table(tabs[i].tab_id, tabs[i].rules, tool));
  return out;
}

std::vector<bool> nft_apply_metering_all(const std::vector<MeteringTarget>& tabs, const NftTool& tool) {
  std::vector<TableLoad> loads;
  loads.reserve(tabs.size());
  for (const MeteringTarget& t : tabs) {
    loads.push_back({t.tab_id, {RuleSetKind::kMetering, t.cgroup_path, {}, {}}});
  }
  return nft_apply_tables_all(loads, tool);
}

bool nft_apply_domain_allowlist(std::string_view tab_id, std::string_view cgroup_path,
                                const std::vector<net_policy::IpCidr>& cidrs,
                                const std::vector<std::string>& resolvers, const NftTool& tool) {
  return loaded(replace_table(tab_id, {RuleSetKind::kDomainAllowlist, std::string(cgroup_path), cidrs, resolvers}, tool));
}

bool nft_apply_cidr_allowlist(std::string_view tab_id, std::string_view cgroup_path,
                              const std::vector<net_policy::IpCidr>& cidrs,
                              const std::vector<std::string>& resolvers, const NftTool& tool) {
  auto replaced =
      replace_table(tab_id, {RuleSetKind::kCidrAllowlist, std::string(cgroup_path), cidrs, resolvers}, tool);
  if (!replaced) return false;  // another daemon's table: already said
  const lib::Result<bool>& r = *replaced;
  auto debug = [&](std::string line) { say(tool.debug, line); };
  if (!r.ok()) {
    debug(fmt::format(fmt::runtime(kLogRunFailed), tab_id, r.error().message));
    return false;
  }
  if (*r) {
    debug(fmt::format(fmt::runtime(kLogAllowlistApplied), tab_id, cidrs.size()));
  } else {
    debug(fmt::format(fmt::runtime(kLogRulesetRejected), tab_id));
  }
  return *r;
}

void nft_add_dyn_elements(std::string_view tab_id, const std::vector<DynElement>& elements, const NftTool& tool) {
  if (elements.empty()) return;
  auto r = nft_commit({add_elements_op(nft_table_name(tab_id), elements)}, tool);
  if (r.ok() && *r) return;
  for (const DynElement& e : elements) nft_add_element_cmd(tab_id, e, tool);
}

void nft_add_element_cmd(std::string_view tab_id, const DynElement& element, const NftTool& tool) {
  (void)nft_commit({add_elements_op(nft_table_name(tab_id), {element})}, tool);
}

std::optional<NftCounters> nft_read_counters(const NftTool& tool) {
  if (!usable(tool).ok() || !tool.counters) return std::nullopt;
  return tool.counters();
}

}  // namespace quorvane::net_nft
