// Reading the published snapshots the way the tab routes need them: which
// of a snapshot's two texts is "the tab's text", the lock state now, the
// names of the status light and agent state, and the per-tab power figures.
// Figures the snapshot or the power record does not carry (yet) read as
// absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/tab_key.h"
#include "daemon_state/shared_state.h"
#include "daemon_state/tab_snapshot.h"
#include "model/tab_settings.h"
#include "power/cells.h"
#include "schedule/schedule.h"

namespace quorvane::api_routes {

inline constexpr std::string_view kAgentStateWords[] = {"thinking", "waiting", "error"};
inline constexpr std::string_view kLedWords[] = {"dead", "error", "working", "unreviewed", "idle"};

// The text the output route serves and the tab list describes: the
// rendered screen while it is not empty, else the exported text; with its
// stored CRC-32 and the cursor within it (line or row, column).
struct TabText {
  daemon_state::SharedText text;
  std::uint32_t crc = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> cursor;

  std::string_view view() const { return text ? std::string_view(*text) : std::string_view(); }
};
TabText tab_text(const daemon_state::TabSnapshot& s);

// "thinking", "waiting" or "error"; none for an unknown state number.
std::optional<std::string_view> agent_state_word(std::uint8_t state);
// "dead" .. "idle"; none for kLedNone or any other number.
std::optional<std::string_view> led_word(std::uint8_t led);

// The power figures of the tab at `index`: cpu_percent 0.0 and no watts when
// the readings are shorter.
struct TabPower {
  double cpu_percent = 0.0;
  std::optional<double> watts;
};
TabPower tab_power(const std::vector<power::PowerReading>& readings, std::size_t index);

// The snapshot's token usage, when it carries one.
std::optional<model::TokenUsage> tab_tokens(const daemon_state::TabSnapshot& s);

// The cursor on the terminal grid (row, column), when the snapshot has one.
std::optional<std::pair<std::uint32_t, std::uint32_t>> grid_cursor(const daemon_state::TabSnapshot& s);

// The tab's id as text (empty when the snapshot has none).
std::string_view snapshot_id(const daemon_state::TabSnapshot& s);

// The first snapshot whose id has these bytes, for a route that corrects it
// in place; none when no tab has the id. The caller holds the lock.
daemon_state::TabSnapshot* snapshot_by_id(std::vector<daemon_state::TabSnapshot>& list, std::string_view id);

// Position of the snapshot a path's tab key names. The caller holds the
// shared-state lock.
std::optional<std::size_t> resolve_snapshot(const std::vector<daemon_state::TabSnapshot>& list,
                                            const api::TabKeyRef& key);

// The same, telling an index out of range from a tab not found.
api::TabLookup find_snapshot(const std::vector<daemon_state::TabSnapshot>& list, const api::TabKeyRef& key);

// The lock reason at `now`: "manual" for the manual flag, else "schedule"
// when the schedule is closed; none when unlocked.
std::optional<std::string_view> lock_reason_at(const daemon_state::TabSnapshot& s, schedule::UtcInstant now);

}  // namespace quorvane::api_routes
