/*
 * Implements the stats command. parse_stats_args checks the words and calls cmd_stats. cmd_stats
 * resolves the tab, fetches the whole tab list and picks the record whose "index" equals the
 * resolved index. That record is printed either as pretty JSON or as the block from
 * format_stats_block, which reads each optional field and writes it as an indented label padded to
 * a fixed width. format_uptime and format_size turn raw seconds and byte counts into the short
 * forms used in that block.
 */
#include "cli/cmd_stats.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "cli/client_api.h"
#include "cli/json_fields.h"
#include "cli/tab_list.h"
#include "model/json_writer.h"

namespace quorvane::cli {

namespace {

constexpr std::string_view kStatsName = "stats";
constexpr std::string_view kStatsUsage = "usage: quorvane stats <tab> [--json]\n";
constexpr std::string_view kJsonFlag = "--json";
// Labels shorter than this are padded to it so values line up. "Connections" (11 characters) fits;
// a longer label gets no padding and pushes its value right.
constexpr std::size_t kLabelWidth = 13;
// Units after the first division by 1024. Division stops at TB, so larger sizes show as many TB.
constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};

// The number with one decimal ("%.1f": the nearest such value).
std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

void line(std::string& out, std::string_view label, std::string_view value) {
  out += "  ";
  out += label;
  if (label.size() < kLabelWidth) out.append(kLabelWidth - label.size(), ' ');
  out += value;
  out += '\n';
}

// Whole seconds: fraction dropped, negatives 0, beyond 64 bits the largest.
std::uint64_t whole_seconds(double v) {
  // Written as !(v > 0) so NaN, which compares false, also gives 0.
  if (!(v > 0)) return 0;
  // This is 2^64 as a double. Converting a double at or above it to uint64_t is undefined, so it
  // is clamped first.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

// For 3725 seconds: 3725/3600 = 1 hour and 3725%3600/60 = 125/60 = 2 minutes, giving "1h 2m".
// Leftover seconds are dropped once hours are shown.
std::string format_uptime(std::uint64_t secs) {
  if (secs < 60) return std::to_string(secs) + "s";
  if (secs < 3600) return std::to_string(secs / 60) + "m " + std::to_string(secs % 60) + "s";
  return std::to_string(secs / 3600) + "h " + std::to_string(secs % 3600 / 60) + "m";
}

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double v = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (v >= 1024.0 && unit + 1 < std::size(kUnits)) {
    v /= 1024.0;
    ++unit;
  }
  return one_decimal(v) + " " + kUnits[unit];
}

std::string format_stats_block(std::uint64_t index, const model::JsonValue& tab) {
  auto m = [&](std::string_view key) { return json_member(tab, key); };
  // The record's texts (a name another host gave, a folder, an agent's
  // words) are shown with their control characters escaped.
  auto text = [&](std::string_view key) { return json_shown(m(key)); };
  // A record without a usable name shows "?".
  std::string out = "Tab " + std::to_string(index) + "  " + text("name").value_or("?");
  if (json_bool(m("active")).value_or(false)) out += "  (active)";
  out += '\n';
  if (auto cwd = text("cwd")) line(out, "cwd", *cwd);
  if (auto up = json_number(m("uptime_secs"))) line(out, "Active time", format_uptime(whole_seconds(*up)));
  if (auto cpu = json_number(m("cpu_percent"))) line(out, "CPU", one_decimal(*cpu) + " %");
  if (auto watts = json_number(m("watts"))) line(out, "Power", one_decimal(*watts) + " W");
  if (auto mem = json_u64(m("resident_memory_bytes"))) line(out, "Memory", format_size(*mem));
  // A present tokens object is printed even when both counts are missing, as "0 in / 0 out".
  if (const auto* tokens = m("tokens")) {
    const auto in = json_u64(json_member(*tokens, "input")).value_or(0);
    const auto outn = json_u64(json_member(*tokens, "output")).value_or(0);
    line(out, "Tokens", std::to_string(in) + " in / " + std::to_string(outn) + " out");
  }
  // Connections and Net are printed on every record, defaulting to 0 and "on". Egress and Viewers
  // appear only when json_positive gives a value.
  line(out, "Connections", std::to_string(json_u64(m("connections")).value_or(0)));
  if (auto tx = json_positive(m("tx_bytes"))) line(out, "Egress", format_size(*tx));
  if (auto viewers = json_positive(m("viewers"))) line(out, "Viewers", std::to_string(*viewers));
  if (auto kind = text("agent_kind")) {
    std::string v = *kind;
    if (auto state = text("agent_state")) v += " (" + *state + ")";
    line(out, "Agent", v);
  }
  line(out, "Net", json_bool(m("net_disabled")).value_or(false) ? "off" : "on");
  if (json_bool(m("locked")).value_or(false)) {
    line(out, "Locked", text("lock_reason").value_or("yes"));
  }
  return out;
}

// A word starting with '-' that is not --json, or a second key, exits 2, as does having no key. An
// empty word is accepted as the key.
int parse_stats_args(Args args) {
  if (args.empty()) {
    write_err(kStatsUsage);
    return 2;
  }
  bool json = false;
  std::optional<std::string> key;
  for (const auto& word : args) {
    if (word == kJsonFlag) {
      json = true;
    } else if (!key && (word.empty() || word.front() != '-')) {
      key = word;
    } else {
      write_err("stats: unexpected argument '" + word + "'\n");
      return 2;
    }
  }
  if (!key) {
    write_err(kStatsUsage);
    return 2;
  }
  return cmd_stats(*key, json);
}

int cmd_stats(std::string_view tab_key, bool json) {
  auto target = find_tab_or_report(kStatsName, tab_key);
  if (!target) return 1;
  const LocalApi* api = &target->api;
  const ResolvedTab* tab = &target->tab;
  auto tabs = fetch_tab_list(*api);
  if (!tabs) {
    write_err_line(kStatsName, tabs.error().message);
    return 1;
  }
  const model::JsonValue* record = nullptr;
  for (const auto& t : *tabs) {
    // Matches on the record's "index" field, not its id. A record without a numeric index compares
    // as an empty optional and never matches.
    if (json_u64(json_member(t, "index")) == tab->index) {
      record = &t;
      break;
    }
  }
  // Reached when no listed record carries the resolved index.
  if (record == nullptr) {
    write_err("stats: tab " + std::to_string(tab->index) + " not found\n");
    return 1;
  }
  if (json) {
    write_out(model::write_json_value(*record, model::JsonStyle::kPretty) + "\n");
    return 0;
  }
  write_out(format_stats_block(tab->index, *record));
  return 0;
}

}  // namespace quorvane::cli
