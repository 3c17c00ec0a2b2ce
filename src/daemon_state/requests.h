// The change requests that API threads queue in SharedState for the main
// loop. A request for one tab names it by the tab's id (copied from the
// published snapshot the route resolved), never by its position: the id is
// resolved only when the main loop applies the request, and a request whose
// tab is gone by then is dropped, so keystrokes, closes and renames never
// land in another tab.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "daemon_state/change_outcome.h"
#include "daemon_state/creation_reservations.h"
#include "daemon_state/tab_holds.h"
#include "model/tab_schedule.h"
#include "model/tab_settings.h"

namespace quorvane::daemon_state {

// One tab to create, with its own working directory: a path, "inherit", or
// none (inherit), the room the route held for it until it has started, and
// the id the route's answer promised its client: the tab carries it, in
// whatever folder it starts (empty: the tab draws a fresh one).
struct CreateRequest {
  std::optional<std::string> cwd;
  CreationReservation reservation{};
  std::string id{};
};

// `hold` counts the bytes in their tab's input bound (hold_input) until
// they reach its event loop or are dropped.
struct InputRequest {
  std::string tab_id;
  std::vector<std::uint8_t> bytes;  // written as given; no newline added
  TabHold hold{};
};

struct RenameRequest {
  std::string tab_id;
  std::string name;
};

struct LockRequest {
  std::string tab_id;
  bool locked = false;
};

struct ScheduleRequest {
  std::string tab_id;
  std::optional<model::TabSchedule> schedule;  // none removes the schedule
};

// The rebuilds (net, net-allow, ssh-agent) carry `hold`, their place among
// the tab's queued changes (hold_change), until the step applies or drops
// them. The client that asked for a network change waits for its outcome.
struct NetRequest {
  std::string tab_id;
  // true: cut the internet; false: give it back; none: toggle, resolved by
  // the step against what holds when the request's turn comes.
  std::optional<bool> disabled;
  ChangePromise promise{};
  TabHold hold{};
};

struct NetAllowRequest {
  std::string tab_id;
  std::vector<model::NetPreset> presets;
  std::vector<std::string> domains;
  std::vector<std::string> cidrs;
  ChangePromise promise{};
  TabHold hold{};
};

struct SshAgentRequest {
  std::string tab_id;
  std::optional<model::SshAgentConfig> ssh_agent;  // none switches it off
  TabHold hold{};
};

// bg-color, badge and context: the new value, none removes it.
struct TextSettingRequest {
  std::string tab_id;
  std::optional<std::string> value;
};

// With `clear` every limit is removed; otherwise each present field replaces
// the current value and absent ones are kept.
struct LimitsPatch {
  std::optional<std::string> memory_max;
  std::optional<std::uint32_t> cpu_quota_percent;
  std::optional<std::uint64_t> tasks_max;
  bool clear = false;
};

struct LimitsRequest {
  std::string tab_id;
  LimitsPatch patch;
};

// pin false drops a pinned size (the grid keeps its size).
struct ResizeRequest {
  std::string tab_id;
  bool pin = false;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

// No tab id: the global tab environment.
struct EnvRequest {
  std::optional<std::string> tab_id;
  std::map<std::string, std::string> set;
  std::vector<std::string> unset;
};

struct MetaRequest {
  std::string tab_id;
  std::string key;
  std::optional<std::string> value;  // none removes the key
};

// An agent's status report: state 0 thinking, 1 waiting, 2 error; the label
// "__clear__" asks to forget the agent.
inline constexpr std::uint8_t kAgentThinking = 0;
inline constexpr std::uint8_t kAgentWaiting = 1;
inline constexpr std::uint8_t kAgentError = 2;
inline constexpr std::string_view kClearAgentLabel = "__clear__";

struct StatusReport {
  std::string tab_id;
  std::optional<std::string> label;
  std::optional<std::string> session_id;
  std::optional<std::string> agent_kind;
  std::uint8_t state = 0;
  std::optional<bool> plan_mode;
  std::optional<bool> daemon;
};

struct RelayConfigRequest {
  std::optional<std::string> endpoint;  // a remote endpoint id or label; "" clears
  std::optional<bool> egress;
};

// Every queue ("list": all requests in arrival order) and slot (the latest
// pending value only) of the shared state.
struct PendingRequests {
  std::vector<std::string> close_requests;  // tab ids
  std::vector<CreateRequest> create_requests;
  std::vector<InputRequest> input_requests;
  std::optional<std::string> activate_request;  // tab id (slot)
  std::vector<RenameRequest> rename_requests;
  std::vector<LockRequest> lock_requests;
  std::vector<ScheduleRequest> schedule_requests;
  std::vector<NetRequest> net_requests;
  std::vector<NetAllowRequest> net_allow_requests;
  std::vector<SshAgentRequest> ssh_agent_requests;
  std::vector<std::string> rotate_token_requests;  // tab ids
  std::vector<TextSettingRequest> bg_color_requests;
  std::vector<TextSettingRequest> badge_requests;
  std::vector<TextSettingRequest> context_requests;
  std::vector<LimitsRequest> limits_requests;
  std::vector<ResizeRequest> resize_requests;
  std::vector<EnvRequest> env_requests;
  std::vector<MetaRequest> meta_requests;
  std::vector<StatusReport> status_requests;
  std::optional<LimitsPatch> default_limits_request;  // slot
  std::optional<bool> claude_only_request;            // slot
  std::optional<bool> relay_mode_request;             // slot
  std::optional<RelayConfigRequest> relay_config_request;  // slot

  // Nothing pending in any queue or slot.
  bool empty() const;
  // How many requests are pending: each one queued, each slot that is set.
  std::size_t size() const;
};

// Names one queue or slot of PendingRequests.
template <auto Member>
struct QueueTag {
  static constexpr auto member = Member;
};

// Calls f(QueueTag<&PendingRequests::...>{}) for every queue and slot, in the
// order the request step applies them. empty() and the step both walk this
// one list, so a new kind is added here once; the step does not build until
// it has a handler for it.
template <class F>
void for_each_queue(F&& f) {
  f(QueueTag<&PendingRequests::lock_requests>{});
  f(QueueTag<&PendingRequests::schedule_requests>{});
  f(QueueTag<&PendingRequests::net_requests>{});
  f(QueueTag<&PendingRequests::net_allow_requests>{});
  f(QueueTag<&PendingRequests::ssh_agent_requests>{});
  f(QueueTag<&PendingRequests::rotate_token_requests>{});
  f(QueueTag<&PendingRequests::bg_color_requests>{});
  f(QueueTag<&PendingRequests::badge_requests>{});
  f(QueueTag<&PendingRequests::context_requests>{});
  f(QueueTag<&PendingRequests::limits_requests>{});
  f(QueueTag<&PendingRequests::resize_requests>{});
  f(QueueTag<&PendingRequests::default_limits_request>{});
  f(QueueTag<&PendingRequests::claude_only_request>{});
  f(QueueTag<&PendingRequests::relay_mode_request>{});
  f(QueueTag<&PendingRequests::relay_config_request>{});
  f(QueueTag<&PendingRequests::env_requests>{});
  f(QueueTag<&PendingRequests::meta_requests>{});
  f(QueueTag<&PendingRequests::status_requests>{});
  f(QueueTag<&PendingRequests::rename_requests>{});
  f(QueueTag<&PendingRequests::close_requests>{});
  f(QueueTag<&PendingRequests::activate_request>{});
  f(QueueTag<&PendingRequests::input_requests>{});
  f(QueueTag<&PendingRequests::create_requests>{});
}

// The place of a queue or slot in the step's order (0: applied first).
template <auto Member>
constexpr std::size_t kind_rank() {
  std::size_t rank = 0;
  std::size_t at = 0;
  for_each_queue([&](auto tag) {
    if constexpr (std::is_same_v<decltype(tag), QueueTag<Member>>) rank = at;
    ++at;
  });
  return rank;
}

}  // namespace quorvane::daemon_state
