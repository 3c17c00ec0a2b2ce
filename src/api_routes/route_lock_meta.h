// POST /tabs/by-id/<id>/lock, POST /tabs/<key>/meta and POST /claude-only:
// one setting each. Lock corrects the published snapshot's manual flag at
// once (a second toggle before the main loop's step toggles back) and never
// unlocks while the tab's schedule is closed; meta checks its entry against
// the published map; claude-only fills its single slot. None logs.
#pragma once

#include <cstdint>

#include <string_view>

#include "api/writers.h"
#include "daemon_state/shared_state.h"

namespace quorvane::api_routes {

inline constexpr std::string_view kLockSuffix = "/lock";
inline constexpr std::string_view kMetaSuffix = "/meta";
inline constexpr std::string_view kScheduleClosed = "schedule is closed";
inline constexpr std::string_view kMetaExpected = "expected {\"key\":\"\xe2\x80\xa6\",\"value\":\"\xe2\x80\xa6\"|null}";
inline constexpr std::string_view kMetaFull = "meta is full ({} keys)";
inline constexpr std::string_view kQueuedMetaBody = "{\"queued\":\"meta\"}";
inline constexpr std::string_view kClaudeOnlyRefusal = "provide {\"on\": true|false}";
inline constexpr std::string_view kQueuedClaudeOnlyBody = "{\"queued\":\"claude-only\"}";
inline constexpr std::size_t kMaxMetaKeys = 16;

void route_post_lock(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                     std::string_view body, std::uint64_t connection = 0);
void route_post_meta(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                     std::string_view body, std::uint64_t connection = 0);
void route_post_claude_only(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view body);

}  // namespace quorvane::api_routes
