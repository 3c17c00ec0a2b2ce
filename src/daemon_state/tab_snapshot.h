// The published status of one tab: a self-contained copy that API threads
// read from SharedState instead of touching the Tab. The main loop builds the
// list with refresh_snapshot() (snapshot_refresh.h) and publishes it in tab
// order.
//
// The network-meter figures are the tab's, as the latest meter result left
// them; `preview` and `screen` come from the tab's preview cache
// (preview_cache.h), `screen` only while the tab has viewers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon_state/tab_values.h"
#include "lib/folder_reach.h"
#include "model/tab_schedule.h"
#include "model/tab_settings.h"
#include "pty_ring/pty_ring.h"

namespace quorvane::daemon_state {

inline constexpr std::uint8_t kLedDead = 0;
inline constexpr std::uint8_t kLedError = 1;
inline constexpr std::uint8_t kLedWorking = 2;
inline constexpr std::uint8_t kLedUnreviewed = 3;
inline constexpr std::uint8_t kLedIdle = 4;
inline constexpr std::uint8_t kLedNone = 255;

inline constexpr std::string_view kDefaultTabColor = "#002451";

struct DnsLogView {
  std::string domain;
  bool allowed = false;
  std::vector<std::string> ips;
};

struct TabSnapshot {
  SharedText id;
  SharedText name;
  std::optional<SharedText> cwd;
  // What a route that opens `cwd` by its path holds what it opened to.
  lib::FolderReach cwd_reach;
  std::optional<SharedText> context;
  std::optional<SharedText> agent_kind;
  std::optional<SharedText> agent_session_id;
  std::optional<AgentStatus> agent_status;
  std::uint8_t led = kLedNone;
  SharedText share_token_rw;
  SharedText share_token_ro;
  SharedText color;
  std::optional<SharedText> badge;
  std::optional<model::TabSchedule> schedule;
  bool locked = false;
  bool net_disabled = false;
  std::vector<model::NetPreset> net_allow_presets;
  std::vector<std::string> net_allow_domains;
  std::vector<std::string> net_allow_cidrs;
  std::map<std::string, std::string> tab_env;
  std::map<std::string, std::string> meta;
  std::vector<DnsLogView> dns;
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> last_used_at;
  double uptime_secs = 0;
  std::optional<std::uint64_t> resident_memory_bytes;
  std::uint64_t connections = 0;
  std::uint64_t egress_bytes = 0;
  std::uint64_t denied_bytes = 0;
  std::uint64_t viewers = 0;
  pty_ring::PtyRingHandle output;
  // Input written to the tab's program only once it reads (none: no loop).
  pty_ring::SharedCounter queued_input;
  SharedText preview;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> preview_cursor;  // line, column
  std::uint32_t preview_crc = 0;
  SharedText screen;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> screen_cursor;  // row, column
  std::uint32_t screen_crc = 0;
  // The cursor on the terminal grid (screen row, column, from 0); none
  // without a terminal.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> grid_cursor;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

// The first snapshot at or after `pos` whose id equals `tab_id` byte for
// byte; `pos` is left just after the match, or at the end.
const TabSnapshot* find_snapshot_by_id(const std::vector<TabSnapshot>& list, std::size_t& pos,
                                       std::string_view tab_id);

}  // namespace quorvane::daemon_state
