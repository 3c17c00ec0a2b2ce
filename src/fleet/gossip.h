// Gossip: the anti-entropy exchange of the blackboard with the configured
// remote endpoints. One exchange pulls the peer's whole board (GET
// /blackboard), merges it by note id, records the peer's origin in the
// federation directory and, unless pull-only, pushes the whole local board
// back (POST /blackboard), in batches the peer accepts. Both merges are set unions, so exchanges repeat
// freely. The local side works on the board file directly: no local daemon
// is needed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/json_value.h"
#include "model/note.h"
#include "model/remote_endpoint.h"

namespace quorvane::fleet::gossip {

inline constexpr std::string_view kBlackboardPath = "/blackboard";
inline constexpr std::string_view kPushContentType = "application/json; charset=utf-8";
inline constexpr std::size_t kMaxReplyBytes = 10 * 1024 * 1024;
inline constexpr std::string_view kReadError = "read: {}";
inline constexpr std::string_view kBatchRefused = "{} (the peer refused a batch as too large)";

struct GossipReport {
  std::string label;
  std::optional<std::string> origin;  // as the peer reported it
  std::optional<std::string> error;   // set when the exchange failed
  std::uint64_t pulled = 0;           // peer notes new to the local board
  std::uint64_t pushed = 0;           // what the peer reported as merged, all batches
  std::uint64_t skipped = 0;          // pulled entries that did not read as notes
};

// One exchange; every failure ends up in the report's error.
GossipReport gossip_with_peer(const model::RemoteEndpoint& endpoint, bool pull_only);

// Every configured endpoint in stored order, pull and push; prints nothing.
std::vector<GossipReport> gossip_all();

// "{label}: {error}", or "{label}[ ({origin})]: pulled {n} pushed {m}": the
// line the command prints, with the control characters of the peer's origin
// and of the error text escaped.
std::string gossip_peer_line(const GossipReport& report);

// The whole text as one JSON value; nothing when it is not valid JSON.
std::optional<model::JsonValue> parse_reply_json(std::string_view body);

// `merged` of an object when it holds a non-negative integer.
std::optional<std::uint64_t> read_merged_count(const model::JsonValue& value);

}  // namespace quorvane::fleet::gossip
