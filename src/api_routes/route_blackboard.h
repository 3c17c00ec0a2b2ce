// GET and POST /blackboard: this host's board for peers and gossip. GET hands
// out the entries from a position on; POST merges a peer's batch by entry id
// (a union: peers can add entries, never remove or reorder ours). Neither
// touches the shared state or the main loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/writers.h"
#include "model/note.h"

namespace quorvane::api_routes {

inline constexpr std::string_view kBlackboardLogTarget = "quorvane::api::blackboard";
inline constexpr std::size_t kBlackboardBatchCap = 5000;
inline constexpr std::string_view kExpectedEntries = "expected {\"entries\":[\u2026]}";
inline constexpr std::string_view kBatchTooLarge = "batch larger than {} entries";

// Appends one entry's value form: the members in byte order of their names
// (cost, from, id, kind, msg, ok, origin, task, to, topic, ts), the same text
// as the model's value tree gives.
void append_note_value_json(std::string& out, const model::Note& note);

// 200 {"entries":[...],"next":N,"origin":"..."}: the entries from position
// min(since, N) on, in value form.
void route_get_blackboard(api::ResponseWriter& w, std::optional<std::uint64_t> since);

// 200 {"merged":M,"received":R}; 400 for a body that is not an object with
// an `entries` array; 413 above the batch cap (nothing merged); 500 with the
// merge's error text.
void route_post_blackboard(api::ResponseWriter& w, std::string_view body);

}  // namespace quorvane::api_routes
