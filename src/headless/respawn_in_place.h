// Rebuilding one live tab in its slot: a fresh program with the same id,
// name and settings, used when a setting that only takes effect at spawn
// changes (the per-tab SSH agent). The old screen's text is carried into the
// new terminal, the new shell starts in the old shell's current directory,
// its environment is rebuilt and its control-group caps are applied again.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "headless/net_allow.h"
#include "headless/request_step.h"
#include "headless/tab.h"
#include "model/tab_settings.h"

namespace quorvane::headless {

inline constexpr std::string_view kRespawnFailedFormat = "headless: respawn of tab '{}' failed; {}";
inline constexpr std::string_view kRespawnRetryOld = "retrying with its previous settings";
inline constexpr std::string_view kRespawnKeptOld = "the tab keeps its old settings, without a running shell";
inline constexpr std::string_view kRespawnKeptSettings =
    "some of its processes could not be ended; it keeps its previous settings";
inline constexpr std::string_view kRespawnKeptSettingsNoShell =
    "some of its processes could not be ended; it keeps its previous settings, without a running shell";

// What a respawn came to: the tab under the wanted settings, or why not.
struct RespawnOutcome {
  enum class Kind {
    kAsWanted,
    kProcessesLeft,  // some of the old tab's processes could not be ended
    kSpawnFailed,    // the wanted spawn failed
  };
  Kind kind = Kind::kAsWanted;
  explicit operator bool() const { return kind == Kind::kAsWanted; }
};

// The settings that decide a spawn and can differ from the live tab's.
struct RespawnSettings {
  bool net_disabled = false;
  NetAllowSettings allowlist;
  std::optional<model::SshAgentConfig> ssh_agent;
};

// The settings the live tab runs with now.
RespawnSettings current_settings(const Tab& tab);

// How long a rebuild waits for the old program's reader to drain what the
// program printed last, once every process of the tab has ended; a reader
// still busy after that is warned about (placeholder: the tab's name).
inline constexpr std::chrono::milliseconds kLastOutputWait{2000};
inline constexpr std::string_view kLastOutputLateFormat =
    "headless: the last output of tab '{}' had not reached its screen when it was rebuilt";

// Replaces tabs[index] by a fresh spawn with `wanted`. Every process of the
// old tab is ended first (a survivor is warned about by its pid, and the
// new shell then runs under `previous`). A failed spawn is retried with
// `previous`, so the tab keeps a running shell; when that fails too the old
// record stays with its settings, its shell ended (each failure logged). Once
// the old program's last output has reached its terminal, the old main
// screen's whole text (after the tab's carried text) goes in front of what
// the new program prints: at once when index is the tab in front
// (`active`), else as the new record's carried text when it next comes to
// the front. Returns whether the tab now runs under `wanted`, and if not,
// why.
RespawnOutcome respawn_tab(std::vector<Tab>& tabs, std::size_t index, std::size_t active, const RespawnSettings& wanted,
                 const RespawnSettings& previous, RequestStepContext& ctx);

}  // namespace quorvane::headless
