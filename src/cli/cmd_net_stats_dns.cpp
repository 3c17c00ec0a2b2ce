/*
 * Prints per-tab network reports from the daemon's tab list: a table of connection count, bytes
 * sent, bytes denied and the switch state (net-stats), or each tab's DNS lookups (net-dns). Both
 * commands share read_report_input, which finds the local API, fetches the list and turns an
 * optional tab key into an index filter. The formatters only read the list, so tests can call them
 * directly. A missing field falls back to 0, false or empty text.
 */
#include "cli/cmd_net_stats_dns.h"

#include <utility>
#include <vector>

#include "cli/client_api.h"
#include "cli/client_handlers.h"
#include "cli/cmd_stats.h"
#include "cli/json_fields.h"
#include "cli/columns.h"
#include "lib/debug_quote.h"

namespace quorvane::cli {
namespace {

constexpr std::string_view kNetStatsName = "net-stats";
constexpr std::string_view kNetDnsName = "net-dns";
// The NAME column width: names are shortened to it and the header is padded to it.
constexpr std::size_t kNameWidth = 22;

// "{:>3}  {:<22} {:>6}  {:>10}  {:>10}  {:<4}\n"
std::string stats_row(std::string_view idx, std::string_view name, std::string_view conns, std::string_view tx,
                      std::string_view denied, std::string_view net) {
  // pad_chars_left right-aligns the numeric columns; pad_chars left-aligns the name and the net
  // state.
  return pad_chars_left(idx, 3) + "  " + pad_chars(name, kNameWidth) + " " + pad_chars_left(conns, 6) +
         "  " + pad_chars_left(tx, 10) + "  " + pad_chars_left(denied, 10) + "  " + pad_chars(net, 4) +
         "\n";
}

// A record without an index reads as 0, so a filter on tab 0 also matches such records.
std::uint64_t index_of(const model::JsonValue& tab) { return json_u64(json_member(tab, "index")).value_or(0); }

// A text of the record (a tab's name, a domain its programs looked up) as
// the terminal shows it: control characters escaped; empty when missing.
std::string shown_text(const model::JsonValue* v) { return json_shown(v).value_or(""); }

// With no filter every tab passes.
bool passes(const model::JsonValue& tab, std::optional<std::uint64_t> only) {
  return !only || index_of(tab) == *only;
}

// The common start: the local API, the list, and the filter of a tab key.
struct ReportInput {
  TabList tabs;
  std::optional<std::uint64_t> only;
};

std::optional<ReportInput> read_report_input(std::string_view name, const std::optional<std::string>& tab) {
  auto api = discover_local_api();
  if (!api) {
    write_err_line(name, api.error().message);
    return std::nullopt;
  }
  auto tabs = fetch_tab_list(*api);
  if (!tabs) {
    write_err_line(name, tabs.error().message);
    return std::nullopt;
  }
  ReportInput in{std::move(tabs).value(), std::nullopt};
  if (tab) {
    auto resolved = resolve_tab_in(in.tabs, *tab);
    if (!resolved) {
      write_err_line(name, resolved.error().message);
      return std::nullopt;
    }
    // The filter keeps the resolved index, and passes() compares it with each record's index.
    in.only = resolved->index;
  }
  return in;
}

}  // namespace

std::string format_net_stats(const TabList& tabs, std::optional<std::uint64_t> only) {
  std::string out = stats_row("IDX", "NAME", "CONNS", "TX", "DENIED", "NET");
  for (const auto& t : tabs) {
    if (!passes(t, only)) continue;
    auto m = [&](std::string_view key) { return json_member(t, key); };
    // The name is escaped first, then shortened to fit the 22-character column.
    const std::string name = ellipsize(shown_text(m("name")), kNameWidth);
    out += stats_row(std::to_string(index_of(t)), name, std::to_string(json_u64(m("connections")).value_or(0)),
                     format_size(json_u64(m("tx_bytes")).value_or(0)),
                     format_size(json_u64(m("tx_denied_bytes")).value_or(0)),
                     json_bool(m("net_disabled")).value_or(false) ? "off" : "on");
  }
  return out;
}

std::string format_net_dns(const TabList& tabs, std::optional<std::uint64_t> only, bool denied) {
  std::string out;
  bool wrote_tab = false;
  for (const auto& t : tabs) {
    if (!passes(t, only) || !t.is_object()) continue;
    const model::JsonValue* dns = json_member(t, "dns");
    if (dns == nullptr || !dns->is_array()) continue;
    std::vector<const model::JsonValue*> chosen;
    for (const auto& e : *dns) {
      // With denied set, only entries whose allowed is true are skipped, so an entry missing
      // `allowed` counts as denied.
      if (denied && json_bool(json_member(e, "allowed")).value_or(false)) continue;
      chosen.push_back(&e);
    }
    // A tab with no chosen entries gets no header line.
    if (chosen.empty()) continue;
    out += "[" + std::to_string(index_of(t)) + "] " + shown_text(json_member(t, "name")) + "\n";
    wrote_tab = true;
    for (const model::JsonValue* e : chosen) {
      const bool allowed = json_bool(json_member(*e, "allowed")).value_or(false);
      std::string addresses;
      const model::JsonValue* ips = json_member(*e, "ips");
      if (ips != nullptr && ips->is_array()) {
        bool first = true;
        for (const auto& ip : *ips) {
          if (!ip.is_string()) continue;
          // std::exchange returns the old value of first, so every string address except the first
          // is preceded by ", "; non-string entries add no separator.
          if (!std::exchange(first, false)) addresses += ", ";
          addresses += lib::escape_controls(ip.get<std::string>());
        }
      }
      // Each entry is indented three spaces, with the mark padded to 9 characters and the domain
      // to 32.
      out += "   " + pad_chars(allowed ? kAllowedMark : kDeniedMark, 9) + " " +
             pad_chars(shown_text(json_member(*e, "domain")), 32) + " " + addresses + "\n";
    }
  }
  // When no tab printed anything, a single message says so, worded for the denied filter when it
  // is on.
  if (!wrote_tab) out += denied ? kNoDeniedDnsEntries : kNoDnsEntries;
  return out;
}

int cmd_net_stats(const std::optional<std::string>& tab) {
  auto in = read_report_input(kNetStatsName, tab);
  if (!in) return 1;
  write_out(format_net_stats(in->tabs, in->only));
  return 0;
}

int cmd_net_dns(const std::optional<std::string>& tab, bool denied) {
  auto in = read_report_input(kNetDnsName, tab);
  if (!in) return 1;
  write_out(format_net_dns(in->tabs, in->only, denied));
  return 0;
}

}  // namespace quorvane::cli
