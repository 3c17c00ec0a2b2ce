/*
 * Small readers over the published tab snapshots and power readings for the tab routes. Tab
 * lookups go through api::resolve_tab_key and api::find_tab, with snapshot_id as the way to read a
 * snapshot's id.
 */
#include "api_routes/snapshot_view.h"

#include "schedule/lock.h"

namespace quorvane::api_routes {
namespace {

// Fields that the snapshot may or may not carry; the checks are templates so
// that a missing field is simply never read.
template <class Snapshot>
std::optional<model::TokenUsage> tokens_of(const Snapshot& s) {
  // When the snapshot type has no `tokens` member this branch is discarded at compile time and the
  // result is none.
  if constexpr (requires { s.tokens; }) {
    if (s.tokens) return model::TokenUsage{s.tokens->input, s.tokens->output};
  }
  return std::nullopt;
}

}  // namespace

TabText tab_text(const daemon_state::TabSnapshot& s) {
  TabText t;
  // Text, CRC and cursor always come from the same source: the screen when it is present and
  // non-empty, otherwise the preview.
  if (s.screen && !s.screen->empty()) {
    t.text = s.screen;
    t.crc = s.screen_crc;
    t.cursor = s.screen_cursor;
  } else {
    t.text = s.preview;
    t.crc = s.preview_crc;
    t.cursor = s.preview_cursor;
  }
  return t;
}

std::optional<std::string_view> agent_state_word(std::uint8_t state) {
  // The number indexes the table: 2 gives "error", 3 gives none.
  if (state < std::size(kAgentStateWords)) return kAgentStateWords[state];
  return std::nullopt;
}

std::optional<std::string_view> led_word(std::uint8_t led) {
  // 4 gives "idle"; 5 or more gives none.
  if (led < std::size(kLedWords)) return kLedWords[led];
  return std::nullopt;
}

TabPower tab_power(const std::vector<power::PowerReading>& readings, std::size_t index) {
  TabPower p;
  // An index past the readings returns the defaults: cpu 0.0 and no watts.
  if (index >= readings.size()) return p;
  const power::PowerReading& e = readings[index];
  p.watts = e.watts;
  p.cpu_percent = e.cpu_percent;
  return p;
}

std::optional<model::TokenUsage> tab_tokens(const daemon_state::TabSnapshot& s) {
  return tokens_of(s);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> grid_cursor(const daemon_state::TabSnapshot& s) {
  return s.grid_cursor;
}

std::string_view snapshot_id(const daemon_state::TabSnapshot& s) {
  // A snapshot without an id reads as empty text, so snapshot_by_id with an empty id matches the
  // first such snapshot.
  return s.id ? std::string_view(*s.id) : std::string_view();
}

daemon_state::TabSnapshot* snapshot_by_id(std::vector<daemon_state::TabSnapshot>& list, std::string_view id) {
  for (daemon_state::TabSnapshot& s : list) {
    if (snapshot_id(s) == id) return &s;
  }
  return nullptr;
}

std::optional<std::size_t> resolve_snapshot(const std::vector<daemon_state::TabSnapshot>& list,
                                            const api::TabKeyRef& key) {
  return api::resolve_tab_key(list, key.key, key.by_id, snapshot_id);
}

api::TabLookup find_snapshot(const std::vector<daemon_state::TabSnapshot>& list, const api::TabKeyRef& key) {
  return api::find_tab(list, key, snapshot_id);
}

std::optional<std::string_view> lock_reason_at(const daemon_state::TabSnapshot& s, schedule::UtcInstant now) {
  return schedule::lock_reason_at(s.locked, s.schedule, now);
}

}  // namespace quorvane::api_routes
