#include "net_nft/control.h"

#include <sys/stat.h>

#include <cstdlib>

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

// Which of the tab's two tables exist, from "nft list tables" (a read, far
// cheaper than a commit); none when the listing cannot be had.
std::optional<std::vector<std::string>> present_tables(std::string_view tab_id, const NftTool& tool) {
  auto run = run_nft(tool, {"list", "tables"}, std::nullopt, true);
  if (!run.ok() || !run->success()) return std::nullopt;
  const std::string table = nft_table_name(tab_id);
  std::vector<std::string> out;
  for (const std::string& name : {table, table + std::string(kNatSuffix)}) {
    if (run->out.find("table inet " + name + "\n") != std::string::npos) out.push_back(name);
  }
  return out;
}

// Both tables, each by its own command; every outcome ignored.
void delete_each(std::string_view tab_id, const NftTool& tool) {
  const std::string table = nft_table_name(tab_id);
  (void)run_nft(tool, {"delete", "table", "inet", table}, std::nullopt, false);
  (void)run_nft(tool, {"delete", "table", "inet", table + std::string(kNatSuffix)}, std::nullopt, false);
}

std::string delete_lines(const std::vector<std::string>& tables) {
  std::string out;
  for (const std::string& t : tables) out += "delete table inet " + t + "\n";
  return out;
}

// Lines that remove the tab's two tables whether or not they exist: adding
// an existing table changes nothing, so each "add" then "delete" pair ends
// with the table gone, and no listing is needed first.
std::string reset_lines(std::string_view tab_id) {
  const std::string table = nft_table_name(tab_id);
  std::string out;
  for (const std::string& t : {table, table + std::string(kNatSuffix)}) {
    out += "add table inet " + t + "\ndelete table inet " + t + "\n";
  }
  return out;
}

// Replaces the tab's tables with the script's in one transaction and one
// run of nft: a table left by an earlier spawn is deleted in the same commit
// that loads the new one, so the tab is never without its table in between.
// When the load is refused no old table survives either.
// A refused load changes nothing, so when no table can have been there
// before, there is nothing to delete after it either.
lib::Result<bool> replace_table(std::string_view tab_id, const std::string& script, const NftTool& tool) {
  const std::string table = nft_table_name(tab_id);
  const bool existed = !tool.ledger || tool.ledger->may_exist(table);
  if (tool.ledger) tool.ledger->loading(table);
  auto loaded = nft_run_script(reset_lines(tab_id) + script, tool);
  if (loaded.ok() && !*loaded && !existed) {
    tool.ledger->deleted(table);
  } else if (!loaded.ok() || !*loaded) {
    nft_delete_tables(tab_id, tool);
  }
  return loaded;
}

}  // namespace

bool TableLedger::may_exist(const std::string& table) const {
  std::lock_guard<std::mutex> g(mu_);
  return !swept_ || loaded_.count(table) > 0;
}

void TableLedger::loading(const std::string& table) {
  std::lock_guard<std::mutex> g(mu_);
  loaded_.insert(table);
}

void TableLedger::deleted(const std::string& table) {
  std::lock_guard<std::mutex> g(mu_);
  loaded_.erase(table);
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
      std::make_shared<TableLedger>()};
  return *tool;
}

lib::Result<bool> nft_run_script(std::string_view script, const NftTool& tool) {
  auto run = run_nft(tool, {"-f", "-"}, std::string(script), false);
  if (!run.ok()) return run.error();
  return run->success();
}

void nft_delete_tables(std::string_view tab_id, const NftTool& tool) {
  const std::string table = nft_table_name(tab_id);
  if (tool.ledger && !tool.ledger->may_exist(table)) return;
  // Deleting a table that is not there still costs a commit: only the
  // tables the listing shows are deleted, in one script.
  if (const auto present = present_tables(tab_id, tool)) {
    if (!present->empty()) (void)nft_run_script(delete_lines(*present), tool);
  } else {
    delete_each(tab_id, tool);
  }
  if (tool.ledger) tool.ledger->deleted(table);
}

void nft_delete_tables_of(const std::vector<std::string>& tab_ids, const NftTool& tool) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for (const std::string& id : tab_ids) {
    const std::string table = nft_table_name(id);
    for (std::string name : {table, table + std::string(kNatSuffix)}) {
      if (seen.insert(name).second) names.push_back(std::move(name));
    }
  }
  if (!names.empty()) {
    auto listing = run_nft(tool, {"list", "tables"}, std::nullopt, true);
    if (listing.ok() && listing->success()) {
      std::vector<std::string> present;
      for (const std::string& name : names) {
        if (listing->out.find("table inet " + name + "\n") != std::string::npos) present.push_back(name);
      }
      if (!present.empty()) (void)nft_run_script(delete_lines(present), tool);
    } else if (!listing.ok() && listing.error().message == kNftNotFound) {
      // No program: nothing can have been loaded with it either.
    } else {
      std::string script;
      for (const std::string& name : names) script += "add table inet " + name + "\ndelete table inet " + name + "\n";
      (void)nft_run_script(script, tool);
    }
  }
  if (tool.ledger) {
    for (const std::string& name : names) tool.ledger->deleted(name);
    tool.ledger->swept();
  }
}

bool nft_apply_net_off(std::string_view tab_id, std::string_view cgroup_path, const NftTool& tool) {
  auto r = replace_table(tab_id, nft_confine_ruleset(nft_table_name(tab_id), cgroup_path), tool);
  return r.ok() && *r;
}

bool nft_apply_metering(std::string_view tab_id, std::string_view cgroup_path, const NftTool& tool) {
  auto r = replace_table(tab_id, nft_metering_ruleset(nft_table_name(tab_id), cgroup_path), tool);
  return r.ok() && *r;
}

bool nft_apply_domain_allowlist(std::string_view tab_id, std::string_view cgroup_path,
                                const std::vector<net_policy::IpCidr>& cidrs,
                                const std::vector<std::string>& resolvers, const NftTool& tool) {
  auto r = replace_table(
      tab_id, nft_domain_allowlist_ruleset(nft_table_name(tab_id), cgroup_path, cidrs, resolvers), tool);
  return r.ok() && *r;
}

bool nft_apply_cidr_allowlist(std::string_view tab_id, std::string_view cgroup_path,
                              const std::vector<net_policy::IpCidr>& cidrs,
                              const std::vector<std::string>& resolvers, const NftTool& tool) {
  auto r = replace_table(
      tab_id, nft_cidr_allowlist_ruleset(nft_table_name(tab_id), cgroup_path, cidrs, resolvers), tool);
  auto debug = [&](std::string line) {
    if (tool.debug) tool.debug(line);
  };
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
