// Rebuilding one live tab in its slot: a fresh program with the same id,
// name and settings, used when a setting that only takes effect at spawn
// changes (the network settings, the per-tab SSH agent). The old screen's
// text is carried into the new terminal, the new shell starts in the old
// shell's current directory, its environment is rebuilt and its
// control-group caps are applied again. What waits or costs (ending the old
// programs, waiting for their last output, exporting the old screen) runs
// as the tab's job (tab_jobs.h); the rest is done on the main loop once the
// job is done.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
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
    kTabGone,        // the tab was closed before the rebuild could finish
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

// What a rebuild came to, told on the main loop when it is finished.
using RespawnDone = std::function<void(RespawnOutcome outcome, RequestStepContext& ctx)>;

// Starts replacing tabs[index] by a fresh spawn with `wanted`; the tab must
// have no job in flight. Every process of the old tab is ended first, on the
// tab's job (a survivor is warned about by its pid, and the new shell then
// runs under `previous`). Once the old program's last output has reached
// its terminal, the old main screen's whole text (after the tab's carried
// text) goes in front of what the new program prints: the tab in front
// takes the old rows over, a tab behind carries the text until it next
// comes to the front. Back on the main loop, in a later pass, the new shell
// is spawned from the record as it stands then (a failed spawn is retried
// with `previous`, so the tab keeps a running shell; when that fails too the
// old record stays with its settings, its shell ended, each failure logged)
// and swapped in; `done` then hears whether the tab runs under `wanted`, and
// if not, why. `promise` is the waiting client's, told at a stop.
void respawn_tab(std::vector<Tab>& tabs, std::size_t index, std::size_t active, const RespawnSettings& wanted,
                 const RespawnSettings& previous, RequestStepContext& ctx, RespawnDone done = nullptr,
                 daemon_state::ChangePromise promise = {});

}  // namespace quorvane::headless
