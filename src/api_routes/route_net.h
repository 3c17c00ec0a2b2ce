// POST /tabs/by-id/<id>/net and POST /tabs/by-id/<id>/net-allow: cutting a
// tab's internet or giving it back, and replacing its allowlist. Both check
// the body first, then under the shared-state lock find the tab and queue
// the request, and answer with what the main loop's step did with it (it
// refuses a change while a program of the tab's cannot be ended): the made
// change (the tab list shows it by then), 409 with the refusal's reason,
// 500 when it could not be applied, 404 when the tab closed first, 504 when
// the step has not come to it within the bound. The route runs on a worker
// of the listener's blocking pool; the waits it may hold are bounded
// (daemon_state/change_waits.h), and so are the changes queued for one tab
// until they are applied, whether or not their clients still wait; a change
// beyond any of those bounds is answered 503 at once, not queued.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_routes/route_texts.h"
#include "api/writers.h"
#include "daemon_state/shared_state.h"
#include "model/json_value.h"

namespace quorvane::api_routes {

inline constexpr std::string_view kNetSuffix = "/net";
inline constexpr std::string_view kNetAllowSuffix = "/net-allow";
inline constexpr std::string_view kNetTabNotFound = "tab not found";
inline constexpr std::string_view kBwrapMissing = "bubblewrap (bwrap) is not installed";
inline constexpr std::string_view kUnknownPreset = "unknown preset: ";
inline constexpr std::string_view kInvalidCidr = "invalid CIDR: ";
// How long a route waits for the step's outcome: a cut waits for the tab's
// programs to end, and the step may have other tabs to rebuild first.
inline constexpr std::chrono::milliseconds kNetChangeWait{20000};
inline constexpr std::string_view kNetLogTarget = "quorvane::api::net";
inline constexpr std::string_view kChangeNotYetAppliedLog =
    "API: a network change was not applied within {} ms; its client was answered 504";
inline constexpr std::string_view kChangeNotYetApplied =
    "the change has not been applied yet; the tab list shows it once it is";
// A change answered 503 at once, not queued (placeholders: the tab's name,
// one of the causes below).
inline constexpr std::string_view kChangeNotTakenLog = "API: a change of tab '{}' was not taken: {}";
inline constexpr std::string_view kNoSeatCause = "as many clients as the daemon allows wait for changes already";
inline constexpr std::string_view kTabChangesFullCause = "as many changes as a tab may queue wait for it already";
// A cut refused for want of bwrap, by the route or by the step that
// resolved a toggle to a cut (placeholders: the tab's name, the reason).
inline constexpr std::string_view kCutRefusedLog = "API: cut of tab '{}' refused: {}";

// Answers 503 to a change not taken for `cause`, and logs why.
void refuse_change(api::ResponseWriter& w, std::string_view tab_name, std::string_view cause);

// Whether the bwrap program can be found; asked for every cut.
using BwrapProbe = std::function<bool()>;
// The daemon's probe: bwrap on PATH's absolute entries.
bool bwrap_installed();

// The id between "/tabs/by-id/" and `suffix` (possibly empty), decoded as
// api::cut_tab_key decodes it.
std::string by_id_path_id(std::string_view path, std::string_view suffix);

// The string elements of the array member `name` of an object, in order;
// empty for anything else.
std::vector<std::string> net_allow_entries(const model::JsonValue& body, std::string_view name);

// `connection`: the connection the request came in on (0: not known), for
// the bound on the waits one connection holds. `queued` (may be empty) is
// called once the change is queued or refused, before any wait for its
// outcome. A body without a boolean `disabled` is a toggle, resolved by the
// step in order with the tab's other changes; the answer says the value it
// made.
void route_post_net(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                    std::string_view body, std::uint64_t connection = 0,
                    const BwrapProbe& bwrap_found = bwrap_installed, std::chrono::milliseconds bound = kNetChangeWait,
                    const std::function<void()>& queued = {});
void route_post_net_allow(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                          std::string_view body, std::uint64_t connection = 0,
                          std::chrono::milliseconds bound = kNetChangeWait, const std::function<void()>& queued = {});

}  // namespace quorvane::api_routes
