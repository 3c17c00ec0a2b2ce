// POST /tabs (queue a new tab, optionally with its own starting folder) and
// DELETE /tabs/<key> (queue a tab's close). Both only record the request;
// the main loop creates or closes the tab in its next step, and never closes
// the last tab. A creation's answer names the id its tab will carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/writers.h"
#include "daemon_state/shared_state.h"

namespace quorvane::api_routes {

inline constexpr std::string_view kTabsLogTarget = "quorvane::api::tabs";
// The creation's answer: `queued` "new", then `id`, the id the new tab will
// carry once it is listed.
inline constexpr std::string_view kQueuedKey = "queued";
inline constexpr std::string_view kQueuedNew = "new";
inline constexpr std::string_view kNewTabIdKey = "id";
inline constexpr std::string_view kQueuedClosedBody = R"({"queued":"closed"})";
inline constexpr std::string_view kInvalidTabKey = "invalid tab key";
inline constexpr std::string_view kTabNotFound = "tab not found";
// The creation log line's word for a request without a usable folder.
inline constexpr std::string_view kInheritWord = "inherit";
// Descriptors a new tab may need while it starts (its terminal, the pipes
// and handles of its reaper and wrappers), with room to spare. A creation
// with fewer free is refused: it could not start.
// It stays free after every promised tab has started: the state files are
// written from it.
inline constexpr std::uint64_t kTabStartDescriptors = 64;
// Descriptors a started tab keeps (its terminal, its reaper's descriptor
// and report pipe, its event loop's wake-ups), with room to spare.
inline constexpr std::uint64_t kTabDescriptors = 8;
inline constexpr std::string_view kNoDescriptorsForTab = "no file descriptors left to start a tab";
inline constexpr std::string_view kNoDescriptorsLog =
    "API: new tab refused: {} of the {} file descriptors the daemon may open are in use, "
    "and {} tab(s) queued before are still to start";

// Whether `tabs` more tabs (the ones queued and not started yet, and the new
// one) could start and keep their descriptors with `open` of `limit` in use,
// the reserve still free.
bool room_for_tabs(std::uint64_t open, std::uint64_t tabs, std::uint64_t limit);

// {"queued":"new","id":"<id>"}, in that order.
std::string queued_new_body(std::string_view id);

// The folder a creation body asks for: the `cwd` member of a JSON object
// when it is a string. Every other body (empty, not JSON, not an object, no
// or another type of `cwd`) asks for none.
std::optional<std::string> requested_cwd(std::string_view body);

void route_post_tabs(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view body,
                     std::uint64_t connection = 0);
void route_delete_tab(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                      std::uint64_t connection = 0);

}  // namespace quorvane::api_routes
