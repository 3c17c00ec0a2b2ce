#include "net_nft/control.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include <fmt/format.h>

#include "lib/log.h"
#include "lib/process.h"
#include "model/json_record.h"

namespace quorvane::net_nft {
namespace {

constexpr std::string_view kTablePrefix = "quorvane_";

bool regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

lib::Result<lib::RunResult> run_nft(const NftTool& tool, std::vector<std::string> args,
                                    std::optional<std::string> input, bool capture_stdout) {
  std::optional<std::string> program = tool.locate ? tool.locate() : std::nullopt;
  if (!program) return lib::make_error(std::string(kNftNotFound));
  lib::RunRequest req;
  req.program = std::move(*program);
  req.args = std::move(args);
  req.stdin_bytes = std::move(input);
  req.capture_stdout = capture_stdout;
  req.capture_stderr = false;
  return tool.run(req);
}

std::string identity_in_comment(std::string_view comment);

// The inet tables and the daemon identities they name (a read, far cheaper
// than a commit); an error when they cannot be listed, kNftNotFound without
// the program (nothing can have been loaded with it either).
lib::Result<TableIdentities> listed_tables(const NftTool& tool) {
  if (tool.table_comments && tool.locate && tool.locate()) {
    if (std::optional<TableComments> comments = tool.table_comments()) {
      TableIdentities out;
      for (const auto& [table, comment] : *comments) out.emplace(table, identity_in_comment(comment));
      return out;
    }
  }
  auto run = run_nft(tool, {"-t", "list", "ruleset", "inet"}, std::nullopt, true);
  if (!run.ok()) return run.error();
  if (!run->success()) return lib::make_error("nft could not list the ruleset");
  return inet_table_identities(run->out);
}

std::optional<TableIdentities> list_tables(const NftTool& tool) {
  auto listed = listed_tables(tool);
  if (!listed.ok()) return std::nullopt;
  return std::move(listed).value();
}

std::vector<std::string> tab_tables(std::string_view tab_id) {
  const std::string table = nft_table_name(tab_id);
  return {table, table + std::string(kNatSuffix)};
}

void say(const std::function<void(const std::string&)>& sink, const std::string& line) {
  if (sink) sink(line);
}

std::string delete_lines(const std::vector<std::string>& tables) {
  std::string out;
  for (const std::string& t : tables) out += "delete table inet " + t + "\n";
  return out;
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
  if (!ours.empty()) (void)nft_run_script(delete_lines(ours), tool);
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
// with the daemon identity it names, if any. Nothing is deleted when nothing can be listed.
std::optional<std::pair<std::string, std::string>> clear_tab_tables(std::string_view tab_id, const NftTool& tool) {
  std::optional<std::pair<std::string, std::string>> foreign;
  if (const auto listed = list_tables(tool)) delete_ours(tab_tables(tab_id), *listed, tool, &foreign);
  return foreign;
}

// Creates the table, failing when it exists. The daemon identity's comment goes into
// the create itself: a table block loaded after it in the same transaction
// adds its chains but no longer sets the table's comment.
std::string create_line(const std::string& table, std::string_view identity) {
  std::string out = "create table inet " + table;
  if (!identity.empty()) {
    out += " { comment \"" + std::string(kIdentityCommentPrefix) + std::string(identity) + "\"; }";
  }
  return out + "\n";
}

// The lines before a rule set that replace the tab's tables as listed:
// ours that are there deleted, the table created when it is not there.
std::string head_for(const std::vector<std::string>& tables, const TableIdentities& listed, std::string_view identity) {
  std::vector<std::string> ours;
  for (const std::string& t : tables) {
    if (listed.count(t)) ours.push_back(t);
  }
  std::string head = delete_lines(ours);
  if (!listed.count(tables[0])) head += create_line(tables[0], identity);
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

// Replaces the tab's tables with the script's in one transaction and one
// run of nft: a table left by an earlier spawn is deleted in the same commit
// that loads the new one, so the tab is never without its table in between.
// When the load is refused no old table of ours survives either. A table of
// another daemon is never deleted or added to: unless the ledger knows the
// tab's tables (its own or none), they are listed first; an absent table is
// created by a "create", which fails when the table has appeared since.
// None: a table of the tab is another daemon's (warned); nothing was loaded.
std::optional<lib::Result<bool>> replace_table(std::string_view tab_id, const std::string& ruleset,
                                               const NftTool& tool) {
  const std::vector<std::string> tables = tab_tables(tab_id);
  const std::string& table = tables[0];
  const std::string body = with_identity_comment(ruleset, tool.daemon_identity);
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
    auto loaded = nft_run_script(head_for(tables, listed, tool.daemon_identity) + body, tool);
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
    const std::string head = main == TableState::kOurs ? delete_lines({table}) : create_line(table, tool.daemon_identity);
    auto loaded = nft_run_script(head + body, tool);
    if (!loaded.ok()) return loaded;
    if (*loaded) {
      note_loaded();
      return loaded;
    }
    // Refused: a rule set nft does not take, or tables other than the
    // ledger says (another daemon's made since). The listing tells.
    const auto listed = list_tables(tool);
    if (!listed) return loaded;
    if (const auto other = foreign_in(tables, *listed, tool.daemon_identity)) return foreign(*other);
    if (head_for(tables, *listed, tool.daemon_identity) == head) {
      delete_ours(tables, *listed, tool);
      return loaded;
    }
    return load_listed(*listed);
  }
  if (const auto listed = list_tables(tool)) return load_listed(*listed);
  // Nothing can be listed: only a table that is not there is loaded.
  auto loaded = nft_run_script(create_line(table, tool.daemon_identity) + body, tool);
  if (loaded.ok() && *loaded && tool.ledger) tool.ledger->loading(table);
  return loaded;
}

std::string_view trim_left(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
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
      [](const lib::RunRequest& r) { return lib::run_program(r); },
      [](const std::string& line) { QV_DEBUG(kLogTarget, "{}", line); },
      std::make_shared<TableLedger>(),
      [](const std::string& line) { QV_WARN(kLogTarget, "{}", line); },
      std::string(),
      [] { return dump_inet_table_comments(); }};
  return *tool;
}

NftTool for_daemon(NftTool tool, std::string_view identity) {
  tool.daemon_identity = table_identity_text(identity);
  return tool;
}

lib::Result<bool> nft_run_script(std::string_view script, const NftTool& tool) {
  auto run = run_nft(tool, {"-f", "-"}, std::string(script), false);
  if (!run.ok()) return run.error();
  return run->success();
}

TableIdentities inet_table_identities(std::string_view listing) {
  constexpr std::string_view kTableLine = "table inet ";
  TableIdentities out;
  std::optional<std::string> current;  // the table whose block is open
  int depth = 0;
  bool commented = false;
  while (!listing.empty()) {
    const std::size_t nl = listing.find('\n');
    std::string_view line = listing.substr(0, nl);
    listing = nl == std::string_view::npos ? std::string_view() : listing.substr(nl + 1);
    line = trim_left(line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (depth == 0) {
      current.reset();
      if (line.starts_with(kTableLine) && line.ends_with(" {")) {
        std::string_view name = line.substr(kTableLine.size());
        name.remove_suffix(2);
        if (!name.empty() && name.find_first_of(" \t\"{}") == std::string_view::npos) {
          current = std::string(name);
          out.emplace(*current, std::string());
          commented = false;
        }
      }
    } else if (depth == 1 && current && !commented && line.starts_with("comment \"") && line.size() >= 10 &&
               line.back() == '"') {
      // The table's own comment: a statement of the table block itself,
      // never one of a chain or set (those stand deeper).
      out[*current] = identity_in_comment(line.substr(9, line.size() - 10));
      commented = true;
    }
    // Braces inside quoted texts (comments, paths) do not count.
    bool quoted = false;
    for (const char c : line) {
      if (c == '"') quoted = !quoted;
      if (quoted) continue;
      if (c == '{') ++depth;
      if (c == '}' && depth > 0) --depth;
    }
  }
  return out;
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
        // Its own table, loaded by this process: no listing needed.
        (void)nft_run_script(delete_lines({tables[0]}), tool);
        tool.ledger->deleted(tables[0]);
        return;
      case TableState::kUnknown:
        break;
    }
  }
  // Deleting a table that is not there still costs a commit: only the
  // tables the listing shows are deleted, in one script.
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
  const auto ran = nft_run_script(delete_lines(tables), tool);
  if (ran.ok() && *ran) return;
  // One transaction fails whole when one table has gone since: those still
  // there, and still this daemon's, go in one more.
  const auto listed = list_tables(tool);
  if (!listed) return;
  std::vector<std::string> still;
  for (const std::string& t : tables) {
    const auto it = listed->find(t);
    if (it != listed->end() && it->second == tool.daemon_identity) still.push_back(t);
  }
  if (!still.empty()) (void)nft_run_script(delete_lines(still), tool);
}

namespace {

bool loaded(const std::optional<lib::Result<bool>>& r) { return r && r->ok() && **r; }

}  // namespace

bool nft_apply_net_off(std::string_view tab_id, std::string_view cgroup_path, const NftTool& tool) {
  return loaded(replace_table(tab_id, nft_confine_ruleset(nft_table_name(tab_id), cgroup_path), tool));
}

bool nft_apply_metering(std::string_view tab_id, std::string_view cgroup_path, const NftTool& tool) {
  return loaded(replace_table(tab_id, nft_metering_ruleset(nft_table_name(tab_id), cgroup_path), tool));
}

std::vector<bool> nft_apply_tables_all(const std::vector<TableLoad>& tabs, const NftTool& tool) {
  // One transaction holds the tabs whose tables the ledger knows (none of
  // another daemon: none at all, or its own); each run of nft reads the
  // whole ruleset first, so one run per tab costs the square of the tab
  // count. The others are listed and loaded one at a time.
  std::vector<bool> out(tabs.size(), false);
  std::vector<std::size_t> together;
  std::vector<std::size_t> alone;
  std::string script;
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
    script += main == TableState::kOurs ? delete_lines({tables[0]}) : create_line(tables[0], tool.daemon_identity);
    script += with_identity_comment(tabs[i].ruleset, tool.daemon_identity);
  }
  if (together.size() > 1) {
    auto ran = nft_run_script(script, tool);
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
  for (const std::size_t i : alone) out[i] = loaded(replace_table(tabs[i].tab_id, tabs[i].ruleset, tool));
  return out;
}

std::vector<bool> nft_apply_metering_all(const std::vector<MeteringTarget>& tabs, const NftTool& tool) {
  std::vector<TableLoad> loads;
  loads.reserve(tabs.size());
  for (const MeteringTarget& t : tabs) {
    loads.push_back({t.tab_id, nft_metering_ruleset(nft_table_name(t.tab_id), t.cgroup_path)});
  }
  return nft_apply_tables_all(loads, tool);
}

bool nft_apply_domain_allowlist(std::string_view tab_id, std::string_view cgroup_path,
                                const std::vector<net_policy::IpCidr>& cidrs,
                                const std::vector<std::string>& resolvers, const NftTool& tool) {
  return loaded(replace_table(
      tab_id, nft_domain_allowlist_ruleset(nft_table_name(tab_id), cgroup_path, cidrs, resolvers), tool));
}

bool nft_apply_cidr_allowlist(std::string_view tab_id, std::string_view cgroup_path,
                              const std::vector<net_policy::IpCidr>& cidrs,
                              const std::vector<std::string>& resolvers, const NftTool& tool) {
  auto replaced = replace_table(
      tab_id, nft_cidr_allowlist_ruleset(nft_table_name(tab_id), cgroup_path, cidrs, resolvers), tool);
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
  const std::string table = nft_table_name(tab_id);
  std::string script;
  for (const DynElement& e : elements) script += "add element inet " + table + " " + nft_dyn_element_text(e) + "\n";
  auto r = nft_run_script(script, tool);
  if (r.ok() && *r) return;
  for (const DynElement& e : elements) nft_add_element_cmd(tab_id, e, tool);
}

void nft_add_element_cmd(std::string_view tab_id, const DynElement& element, const NftTool& tool) {
  (void)run_nft(tool, {"add", "element", "inet", nft_table_name(tab_id), nft_dyn_element_text(element)},
                std::nullopt, false);
}

std::optional<NftCounters> nft_counters_from_json(std::string_view listing) {
  auto parsed = model::parse_json_value(listing);
  if (!parsed.ok()) return std::nullopt;
  NftCounters out;
  const model::JsonValue& top = parsed.value();
  if (!top.is_object()) return out;
  const auto items = top.find("nftables");
  if (items == top.end() || !items->is_array()) return out;
  for (const model::JsonValue& item : *items) {
    if (!item.is_object()) continue;
    const auto rule = item.find("rule");
    if (rule == item.end() || !rule->is_object()) continue;
    const auto table = rule->find("table");
    if (table == rule->end() || !table->is_string()) continue;
    const std::string name = table->get<std::string>();
    if (!name.starts_with(kTablePrefix)) continue;
    TableCounters& counters = out[name];
    std::string chain;
    if (const auto c = rule->find("chain"); c != rule->end() && c->is_string()) chain = c->get<std::string>();
    const auto expr = rule->find("expr");
    if (expr == rule->end() || !expr->is_array()) continue;
    std::optional<std::uint64_t> bytes;
    bool drops = false;
    for (const model::JsonValue& e : *expr) {
      if (!e.is_object()) continue;
      if (e.contains("drop")) drops = true;
      if (bytes) continue;
      const auto counter = e.find("counter");
      if (counter == e.end() || !counter->is_object()) continue;
      const auto b = counter->find("bytes");
      if (b == counter->end() || !b->is_number_integer()) continue;
      if (b->is_number_unsigned()) {
        bytes = b->get<std::uint64_t>();
      } else if (b->get<std::int64_t>() >= 0) {
        bytes = static_cast<std::uint64_t>(b->get<std::int64_t>());
      }
    }
    if (!bytes) continue;
    if (chain == "confine" && drops) counters.tx_denied_bytes = *bytes;
    if (chain == "out") counters.tx_bytes = *bytes;
  }
  return out;
}

std::optional<NftCounters> nft_read_counters(const NftTool& tool) {
  auto run = run_nft(tool, {"-j", "list", "ruleset"}, std::nullopt, true);
  if (!run.ok() || !run->success()) return std::nullopt;
  return nft_counters_from_json(run->out);
}

}  // namespace quorvane::net_nft
