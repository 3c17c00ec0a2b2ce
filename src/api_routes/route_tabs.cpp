/*
 * Builds the JSON answers for the tab list and for usage from SharedStateData. build_tab_list_body
 * writes the app line, a host object summed from the power readings and one object per snapshot
 * through write_tab_entry. Most tab members are written only when set or non-zero. tab_list_body
 * keeps the built list in cached_tabs_body, which the property routes reset after changing a
 * snapshot. It hands out a shared pointer, so the route writes the answer after the lock is
 * released. The usage array is rebuilt on each request.
 */
#include "api_routes/route_tabs.h"

#include <chrono>
#include <memory>

#include "api_routes/snapshot_view.h"
#include "lib/text.h"
#include "model/json_writer.h"
#include "term_export/strip_ansi.h"

namespace quorvane::api_routes {
namespace {

using daemon_state::SharedStateData;
using daemon_state::TabSnapshot;
using model::JsonWriter;

void write_string_list(JsonWriter& j, std::string_view key, const std::vector<std::string>& items) {
  // Empty lists are left out entirely rather than written as [].
  if (items.empty()) return;
  j.key(key);
  j.begin_array();
  for (const std::string& s : items) j.string(s);
  j.end_array();
}

void write_tokens(JsonWriter& j, const model::TokenUsage& t) {
  j.key("tokens");
  j.begin_object();
  j.key("input");
  j.u64(t.input);
  j.key("output");
  j.u64(t.output);
  j.end_object();
}

void write_optional_text(JsonWriter& j, std::string_view key, const std::optional<daemon_state::SharedText>& text) {
  // Skips both an absent optional and a present but null shared text.
  if (!text || !*text) return;
  j.key(key);
  j.string(**text);
}

// A null text reads as empty, so id and name are always written as strings.
std::string_view text_of(const daemon_state::SharedText& t) { return t ? std::string_view(*t) : std::string_view(); }

void write_tab_entry(JsonWriter& j, const SharedStateData& d, std::size_t index, schedule::UtcInstant now) {
  const TabSnapshot& s = d.snapshots[index];
  // Power readings are looked up by the tab's position, the same index written below.
  const TabPower power = tab_power(d.power_readings, index);
  j.begin_object();
  j.key("index");
  j.u64(index);
  j.key("id");
  j.string(text_of(s.id));
  j.key("name");
  j.string(text_of(s.name));
  j.key("cwd");
  if (s.cwd && *s.cwd) {
    j.string(**s.cwd);
  } else {
    j.null();
  }
  j.key("active");
  j.boolean(index == d.active_index);
  // locked and lock_reason appear together, and only when lock_reason_at finds a reason at `now`;
  // an unlocked tab has neither member.
  if (const auto reason = lock_reason_at(s, now)) {
    j.key("locked");
    j.boolean(true);
    j.key("lock_reason");
    j.string(*reason);
  }
  if (s.schedule) {
    j.key("schedule_rule");
    j.string(s.schedule->rule);
    j.key("schedule_tz");
    j.string(s.schedule->tz);
  }
  if (const std::string preview = preview_line(text_of(s.preview)); !preview.empty()) {
    j.key("preview");
    j.string(preview);
  }
  j.key("uptime_secs");
  j.f64(s.uptime_secs);
  j.key("cpu_percent");
  j.f64(power.cpu_percent);
  if (power.watts) {
    j.key("watts");
    j.f64(*power.watts);
  }
  if (s.agent_status) {
    // A state with no word from agent_state_word writes no agent_state member.
    if (const auto word = agent_state_word(s.agent_status->state)) {
      j.key("agent_state");
      j.string(*word);
    }
  }
  write_optional_text(j, "agent_kind", s.agent_kind);
  if (const auto led = led_word(s.led)) {
    j.key("led");
    j.string(*led);
  }
  if (s.last_used_at) {
    j.key("last_used_at");
    j.u64(*s.last_used_at);
  }
  write_optional_text(j, "agent_session_id", s.agent_session_id);
  write_optional_text(j, "context", s.context);
  if (!s.meta.empty()) {
    j.key("meta");
    j.begin_object();
    for (const auto& [k, v] : s.meta) {
      j.key(k);
      j.string(v);
    }
    j.end_object();
  }
  write_optional_text(j, "badge", s.badge);
  // viewers, connections and the byte counters are left out at zero here, whereas the usage body
  // always writes connections and tx_bytes.
  if (s.viewers != 0) {
    j.key("viewers");
    j.u64(s.viewers);
  }
  if (s.net_disabled) {
    j.key("net_disabled");
    j.boolean(true);
  }
  if (s.connections != 0) {
    j.key("connections");
    j.u64(s.connections);
  }
  if (s.egress_bytes != 0) {
    j.key("tx_bytes");
    j.u64(s.egress_bytes);
  }
  if (s.denied_bytes != 0) {
    j.key("tx_denied_bytes");
    j.u64(s.denied_bytes);
  }
  if (!s.net_allow_presets.empty()) {
    j.key("net_allow_presets");
    j.begin_array();
    for (const model::NetPreset p : s.net_allow_presets) j.string(model::net_preset_word(p));
    j.end_array();
  }
  write_string_list(j, "net_allow_domains", s.net_allow_domains);
  write_string_list(j, "net_allow_cidrs", s.net_allow_cidrs);
  if (!s.dns.empty()) {
    j.key("dns");
    j.begin_array();
    for (const daemon_state::DnsLogView& e : s.dns) {
      j.begin_object();
      j.key("domain");
      j.string(e.domain);
      j.key("allowed");
      j.boolean(e.allowed);
      write_string_list(j, "ips", e.ips);
      j.end_object();
    }
    j.end_array();
  }
  if (s.resident_memory_bytes) {
    j.key("resident_memory_bytes");
    j.u64(*s.resident_memory_bytes);
  }
  if (const auto tokens = tab_tokens(s)) write_tokens(j, *tokens);
  const TabText text = tab_text(s);
  // output_crc and output_len are written for every tab, even one with empty text.
  j.key("output_crc");
  j.u64(text.crc);
  j.key("output_len");
  j.u64(text.view().size());
  j.end_object();
}

void write_host(JsonWriter& j, const SharedStateData& d) {
  double watts = 0.0;
  // Readings without watts add nothing. The host watts member appears only when the sum is above
  // zero, so the host object may hold only battery_percent, or nothing.
  for (const power::PowerReading& e : d.power_readings) {
    if (e.watts) watts += *e.watts;
  }
  j.key("host");
  j.begin_object();
  if (d.battery) {
    j.key("battery_percent");
    j.u64(*d.battery);
  }
  if (watts > 0.0) {
    j.key("watts");
    j.f64(watts);
  }
  j.end_object();
}

}  // namespace

std::string preview_line(std::string_view text) {
  // Lines end at "\n" (a "\r" right before it is not part of the line); a
  // final "\n" opens no empty line. Walk them from the last one backwards.
  std::size_t end = text.size();
  bool ended_by_newline = false;
  if (end > 0 && text[end - 1] == '\n') {
    --end;
    ended_by_newline = true;
  }
  // Example: "ab\r\n \n" drops its final newline (end 5). The line " " is blank, so the walk moves
  // to end 3. There no newline is left before it, so the line is "ab\r", which loses its "\r" and
  // returns "ab".
  while (true) {
    // At end 0 there is nothing left to search, which counts as having reached the first line.
    const std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = text.substr(begin, end - begin);
    // Only a line ended by "\n" loses a trailing "\r"; an unterminated last line keeps it.
    if (ended_by_newline && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blankness is judged on the raw line, before CSI sequences are removed.
    if (!lib::trim_ws(line).empty()) return term_export::strip_ansi(line);
    // Reaching the first line with every line blank gives the empty string.
    if (nl == std::string_view::npos) return std::string();
    end = nl;
    ended_by_newline = true;
  }
}

std::string build_tab_list_body(const SharedStateData& d, schedule::UtcInstant now) {
  std::string out;
  // Capacity only, as a guess at the size: 10 tabs reserve 256 + 5120 bytes, and longer output
  // still grows the string.
  out.reserve(256 + d.snapshots.size() * 512);
  JsonWriter j(out, model::JsonStyle::kPretty);
  j.begin_object();
  j.key("app");
  j.string(kAppLine);
  write_host(j, d);
  j.key("tabs");
  j.begin_array();
  for (std::size_t i = 0; i < d.snapshots.size(); ++i) write_tab_entry(j, d, i, now);
  j.end_array();
  j.end_object();
  return out;
}

std::string build_usage_body(const SharedStateData& d) {
  std::string out;
  JsonWriter j(out, model::JsonStyle::kPretty);
  j.begin_array();
  for (std::size_t i = 0; i < d.snapshots.size(); ++i) {
    const TabSnapshot& s = d.snapshots[i];
    j.begin_object();
    j.key("id");
    j.string(text_of(s.id));
    j.key("name");
    j.string(text_of(s.name));
    if (s.resident_memory_bytes) {
      j.key("resident_memory_bytes");
      j.u64(*s.resident_memory_bytes);
    }
    if (const auto tokens = tab_tokens(s)) write_tokens(j, *tokens);
    j.key("cpu_percent");
    j.f64(tab_power(d.power_readings, i).cpu_percent);
    j.key("connections");
    j.u64(s.connections);
    j.key("tx_bytes");
    j.u64(s.egress_bytes);
    j.end_object();
  }
  j.end_array();
  return out;
}

std::shared_ptr<const std::string> tab_list_body(daemon_state::SharedState& state) {
  // The steady clock judges when the cached body is due to be dropped; the system clock below
  // evaluates lock states.
  const auto now = std::chrono::steady_clock::now();
  return state.data().with([&](SharedStateData& d) {
    // A body the refresh left behind a newer list is kept the interval at
    // most, whether or not another refresh comes.
    if (d.cached_tabs_body && d.cached_body_behind && daemon_state::cached_body_drop_due(d, now)) {
      daemon_state::drop_cached_body(d, now);
    }
    if (!d.cached_tabs_body) {
      // A freshly built body is current, so the behind flag is cleared with it.
      d.cached_body_behind = false;
      d.cached_tabs_body = std::make_shared<const std::string>(
          build_tab_list_body(d, std::chrono::system_clock::now()));
    }
    // The shared pointer keeps this body alive for the caller even if the cache is dropped
    // meanwhile.
    return d.cached_tabs_body;
  });
}

void route_get_tabs(api::ResponseWriter& w, daemon_state::SharedState& state, bool accepts_gzip,
                    const std::optional<std::string>& if_none_match) {
  const std::shared_ptr<const std::string> body = tab_list_body(state);
  // The body is written after the lock was released inside tab_list_body.
  api::write_cached_response(w, kJsonContentType, *body, accepts_gzip, if_none_match, {});
}

void route_get_usage(api::ResponseWriter& w, daemon_state::SharedState& state, bool accepts_gzip,
                     const std::optional<std::string>& if_none_match) {
  // Built under the lock and written after it; nothing is cached, so each request pays for a full
  // build.
  const std::string body = state.data().with([](const SharedStateData& d) { return build_usage_body(d); });
  api::write_cached_response(w, kJsonContentType, body, accepts_gzip, if_none_match, {});
}

}  // namespace quorvane::api_routes
