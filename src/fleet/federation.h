// The federation directory: which configured remote endpoint leads to which
// peer host. Gossip learns a mapping (peer origin id -> endpoint id) after
// each exchange in which the peer reported its origin; take and done look a
// task's origin up to find where its lease lives; GET /fleet draws every
// known peer host.
//
// The file <state>/quorvane/federation.json holds one compact JSON object
// without a line end: {"members":{...}}, members in byte order of the
// origins. Nothing is cached: every lookup and learn reads the file again.
// Learners take the sidecar flock federation.json.lock for their read,
// change and write, and replace the file through a synced temporary file,
// so concurrent learners in different processes keep each other's mappings
// and a reader never sees a partly written file.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/remote_endpoint.h"

namespace quorvane::fleet {

inline constexpr std::string_view kFederationFileName = "federation.json";
inline constexpr std::string_view kFederationTmpSuffix = ".tmp";

struct Directory {
  std::map<std::string, std::string> members;  // peer origin id -> endpoint id

  bool operator==(const Directory&) const = default;
};

// <state>/quorvane/federation.json, worked out on every call, unless a
// replacement path is set.
std::filesystem::path federation_path();
// Sets or clears the process-wide replacement path (tests only).
void set_federation_path_override(std::optional<std::filesystem::path> path);

// The directory in a file's text: one object whose `members` (required,
// exactly once) is an object of strings; other outer members are ignored.
// Anything else: nothing.
std::optional<Directory> parse_federation(std::string_view text);

// The file's directory; empty when the file is missing, unreadable or
// invalid. Never fails.
Directory load_federation();

// {"a":"b",...}: compact, members in the map's (byte) order.
std::string write_string_map_json(const std::map<std::string, std::string>& map);

// The endpoint (a copy, first of that id in stored order) through which the
// host of `origin` is reached; nothing for an empty origin, this host's own
// origin, an unknown origin or a mapping to an endpoint no longer
// configured. The origin is compared as given.
std::optional<model::RemoteEndpoint> federation_lookup(std::string_view origin, std::string_view self_origin,
                                                       const std::vector<model::RemoteEndpoint>& endpoints);

// Records host (trimmed of white space) -> endpoint id (as given). Does
// nothing for an empty trimmed host or endpoint id, or when the mapping is
// already there (the file is not touched). A failed write is logged and
// otherwise ignored: the mapping is learned again at the next exchange.
void federation_learn(std::string_view host, std::string_view endpoint_id);

}  // namespace quorvane::fleet
