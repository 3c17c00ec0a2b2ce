/*
 * Persists and queries the map from peer origin to configured endpoint id in one JSON file. Its
 * path comes from a lock-guarded process-wide replacement or the state directory. parse_federation
 * accepts one object whose single `members` member maps strings to strings, and load_federation
 * turns any failure into an empty map. federation_lookup resolves an origin to an endpoint through
 * a fresh load. federation_learn checks without a lock, then rereads, changes and replaces the
 * file under BoardLock.
 */
#include "fleet/federation.h"

#include <mutex>
#include <shared_mutex>

#include "fleet/board_lock.h"
#include "lib/file_io.h"
#include "lib/log.h"
#include "lib/paths.h"
#include "lib/replace_file.h"
#include "lib/state_file.h"
#include "lib/text.h"
#include "model/json_reader.h"
#include "model/json_writer.h"

namespace quorvane::fleet {

namespace {

constexpr std::string_view kLogTarget = "quorvane::fleet::federation";
constexpr std::string_view kMembersKey = "members";
// Permission bits for the replacement file, as filtered by the process umask.
constexpr unsigned kFileMode = 0666;

// A slot of its own, separate from the blackboard's, so each path is replaced independently.
struct PathOverride {
  std::shared_mutex mu;
  std::optional<std::filesystem::path> path;
};

// Never destroyed: threads may ask for the path while the process exits.
PathOverride& path_override() {
  static auto* slot = new PathOverride;
  return *slot;
}

// The `members` object, the reader just before its value. Duplicate inner
// names keep the last value.
bool read_members(model::JsonReader& r, std::map<std::string, std::string>& out) {
  // Anything but an object here fails the whole parse.
  if (r.peek_ws() != '{') return r.invalid_type("a map");
  if (!r.enter()) return false;
  r.bump();
  bool first = true;
  for (;;) {
    // Negative means a malformed object and zero its closing brace; `first` tells whether a comma
    // must come before the next member.
    const int step = r.object_step(first);
    if (step < 0) return false;
    if (step == 0) break;
    std::string key;
    if (!r.parse_string(key) || !r.parse_colon()) return false;
    // Every value must be a string; a number or null anywhere in members rejects the file.
    if (r.peek_ws() != '"') return r.invalid_type("a string");
    r.bump();
    std::string value;
    if (!r.parse_string(value)) return false;
    // Assignment, so a repeated name keeps its last value.
    out[std::move(key)] = std::move(value);
  }
  r.bump();
  r.leave();
  return true;
}

}  // namespace

std::filesystem::path federation_path() {
  PathOverride& o = path_override();
  {
    std::shared_lock lock(o.mu);
    // Only the copy-out holds the shared lock; the default path is built after it is released.
    if (o.path) return *o.path;
  }
  return lib::state_dir() / lib::kProductDirName / kFederationFileName;
}

void set_federation_path_override(std::optional<std::filesystem::path> path) {
  PathOverride& o = path_override();
  std::unique_lock lock(o.mu);
  o.path = std::move(path);
}

std::optional<Directory> parse_federation(std::string_view text) {
  model::JsonReader r(text);
  if (r.peek_ws() != '{' || !r.enter()) return std::nullopt;
  r.bump();
  Directory dir;
  // `seen` makes `members` required and unique: a second occurrence fails just as a missing one
  // does.
  bool seen = false;
  bool first = true;
  for (;;) {
    const int step = r.object_step(first);
    if (step < 0) return std::nullopt;
    if (step == 0) break;
    std::string key;
    if (!r.parse_string(key) || !r.parse_colon()) return std::nullopt;
    if (key == kMembersKey) {
      if (seen || !read_members(r, dir.members)) return std::nullopt;
      seen = true;
    } else if (!r.skip_value()) {
      return std::nullopt;
    }
  }
  r.bump();
  r.leave();
  // finish rejects any text left after the closing brace.
  if (!seen || !r.finish()) return std::nullopt;
  return dir;
}

Directory load_federation() {
  lib::Result<std::string> text = lib::read_regular_file(federation_path(), lib::kStateFileCap);
  // A missing, unreadable or over-cap file reads as an empty directory, the same as an invalid
  // one.
  if (!text.ok()) return {};
  std::optional<Directory> dir = parse_federation(text.value());
  return dir ? std::move(*dir) : Directory{};
}

std::string write_string_map_json(const std::map<std::string, std::string>& map) {
  // std::map iterates in key order, so equal maps always give identical text.
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out += ',';
    first = false;
    model::append_json_string(out, k);
    out += ':';
    model::append_json_string(out, v);
  }
  out += '}';
  return out;
}

std::optional<model::RemoteEndpoint> federation_lookup(std::string_view origin, std::string_view self_origin,
                                                       const std::vector<model::RemoteEndpoint>& endpoints) {
  // No trimming or case folding: the origin must match the stored key byte for byte.
  if (origin.empty() || origin == self_origin) return std::nullopt;
  const Directory dir = load_federation();
  const auto it = dir.members.find(std::string(origin));
  if (it == dir.members.end()) return std::nullopt;
  for (const auto& e : endpoints) {
    if (e.id == it->second) return e;
  }
  return std::nullopt;
}

void federation_learn(std::string_view host, std::string_view endpoint_id) {
  // Only the host is trimmed, so " h1 " and "h1" land on one key.
  const std::string key(lib::trim_ws(host));
  if (key.empty() || endpoint_id.empty()) return;
  const std::filesystem::path path = federation_path();
  auto known = [&](const Directory& dir) {
    const auto it = dir.members.find(key);
    return it != dir.members.end() && it->second == endpoint_id;
  };
  // A known mapping costs no lock; otherwise read again under the lock, so
  // a mapping another learner wrote meanwhile is kept.
  if (known(load_federation())) return;
  // The lock is keyed by this file's path, not the board's.
  BoardLock lock(path);
  Directory dir;
  if (lib::Result<std::string> text = lib::read_regular_file(path, lib::kStateFileCap); text.ok()) {
    if (std::optional<Directory> parsed = parse_federation(text.value())) {
      dir = std::move(*parsed);
    } else {
      // An unparsable file is replaced by a directory holding only the new mapping; earlier
      // mappings in it are lost.
      QV_WARN(kLogTarget, "federation: {} is not a valid directory; it is started afresh", path.string());
    }
  }
  // Checked again under the lock: another learner may have written this mapping since the unlocked
  // look.
  if (known(dir)) return;
  dir.members[key] = std::string(endpoint_id);
  // Example: members {h1:e1} gives {"members":{"h1":"e1"}}, with no line end.
  const std::string text = "{\"members\":" + write_string_map_json(dir.members) + "}";
  std::filesystem::path tmp = path;
  tmp += kFederationTmpSuffix;
  if (lib::Status s = lib::replace_file_durably(path, tmp, text, kFileMode); !s.ok()) {
    QV_WARN(kLogTarget, "federation: could not record {}: {}", key, s.error().message);
  }
}

}  // namespace quorvane::fleet
