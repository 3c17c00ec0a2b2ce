/*
 * Serves the agent session running under a tab: its identity, its transcript messages, or a prompt
 * forwarded to it. Each route first calls find_session, which resolves the path's tab key under
 * the shared-state lock, copies out only the tab's pid, and then, outside the lock, goes from that
 * pid to an agent process and its transcript location. When find_session gives none it has already
 * written the 404, so the route just returns. Messages are serialised by transcript_messages_json,
 * which turns each segment variant into an object through segment_json.
 */
#include "api_routes/route_vexlet.h"

#include <limits>
#include <utility>
#include <variant>

#include "agent_probe/process_tree.h"
#include "agent_probe/transcript_location.h"
#include "agents/agent_socket.h"
#include "api/request.h"
#include "api/tab_key.h"
#include "api_routes/route_rename.h"
#include "api_routes/route_status.h"
#include "api_routes/route_tab_create.h"
#include "api_routes/snapshot_view.h"
#include "lib/utf8.h"
#include "model/json_record.h"
#include "model/json_writer.h"

namespace quorvane::api_routes {
namespace {

using model::JsonValue;

// The agent session of the tab a path names, or the answer already written.
std::optional<agent_probe::TranscriptLocation> find_session(api::ResponseWriter& w, daemon_state::SharedState& state,
                                                            std::string_view path, std::string_view suffix) {
  // A path whose key cannot be cut before `suffix` is answered 404 with the invalid-key text.
  const std::optional<api::TabKeyRef> key = api::cut_tab_key(path, suffix);
  if (!key) {
    api::write_json_error(w, 404, kInvalidTabKey);
    return std::nullopt;
  }
  // Stays 0 when no tab is found, but both not-found branches return before the pid is used.
  std::uint32_t pid = 0;
  // The lock is held only for the lookup and the pid copy; the process and file work below runs
  // without it.
  const api::TabLookup found = state.data().with([&](daemon_state::SharedStateData& d) {
    const api::TabLookup f = find_snapshot(d.snapshots, *key);
    if (f.index) pid = d.snapshots[*f.index].pid;
    return f;
  });
  // Checked before `index`, so a numeric key past the end of the list gets its own message rather
  // than "tab not found".
  if (found.out_of_range) {
    api::write_json_error(w, 404, kIndexOutOfRange);
    return std::nullopt;
  }
  if (!found.index) {
    api::write_json_error(w, 404, kTabNotFound);
    return std::nullopt;
  }
  // Two steps, agent process under the shell pid and then its transcript; a miss at either step
  // gives the same 404.
  const std::optional<std::uint32_t> agent = agent_probe::find_agent_process(pid);
  std::optional<agent_probe::TranscriptLocation> loc =
      agent ? agent_probe::find_agent_transcript(*agent) : std::nullopt;
  if (!loc) api::write_json_error(w, 404, kNoAgentSession);
  return loc;
}

// The path's native form goes through utf8_lossy so the JSON answer always gets text.
std::string path_text(const std::filesystem::path& p) { return lib::utf8_lossy(p.native()); }

// Each of the four segment kinds gets a "kind" member plus its own fields; any other alternative
// yields an empty object.
JsonValue segment_json(const agent_probe::TranscriptSegment& s) {
  JsonValue o = JsonValue::object();
  if (const auto* t = std::get_if<agent_probe::TextSegment>(&s)) {
    o["kind"] = "text";
    o["text"] = t->text;
  } else if (const auto* u = std::get_if<agent_probe::ToolUseSegment>(&s)) {
    o["kind"] = "tool_use";
    o["input"] = u->input;
    o["name"] = u->name;
  } else if (const auto* r = std::get_if<agent_probe::ToolResultSegment>(&s)) {
    o["kind"] = "tool_result";
    o["is_error"] = r->is_error;
    o["text"] = r->text;
  } else if (const auto* k = std::get_if<agent_probe::ThinkingSegment>(&s)) {
    o["kind"] = "thinking";
    o["text"] = k->text;
  }
  return o;
}

}  // namespace

std::string transcript_messages_json(const std::vector<agent_probe::TranscriptMessage>& messages) {
  JsonValue list = JsonValue::array();
  for (const agent_probe::TranscriptMessage& m : messages) {
    JsonValue o = JsonValue::object();
    o["role"] = m.role;
    JsonValue segs = JsonValue::array();
    for (const agent_probe::TranscriptSegment& s : m.segments) segs.push_back(segment_json(s));
    o["segments"] = std::move(segs);
    // The member is always present: null when the message has no timestamp.
    o["timestamp"] = m.timestamp ? JsonValue(*m.timestamp) : JsonValue(nullptr);
    list.push_back(std::move(o));
  }
  return model::write_json_value(list);
}

// Answers agent_pid, cwd, file and session_id for the tab's session.
void route_get_vexlet(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path) {
  const std::optional<agent_probe::TranscriptLocation> loc = find_session(w, state, path, kVexletSuffix);
  if (!loc) return;
  JsonValue o = JsonValue::object();
  o["agent_pid"] = loc->agent_pid;
  o["cwd"] = path_text(loc->cwd);
  o["file"] = path_text(loc->path);
  o["session_id"] = loc->session_id;
  api::write_json_response(w, 200, model::write_json_value(o));
}

void route_get_vexlet_messages(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                               std::optional<std::uint64_t> since) {
  const std::optional<agent_probe::TranscriptLocation> loc = find_session(w, state, path, kVexletMessagesSuffix);
  if (!loc) return;
  // An absent `since` skips nothing. On a platform with a narrower size_t the count is clamped to
  // its maximum.
  const std::uint64_t skip = since.value_or(0);
  const std::size_t skip_count =
      skip > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max() : skip;
  const std::vector<agent_probe::TranscriptMessage> messages =
      agent_probe::read_transcript_messages(loc->path, skip_count);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // `total` counts the skipped messages plus those returned, saturating at the uint64 maximum:
  // since=10 with 5 returned gives total 15.
  const std::uint64_t total = messages.size() > max - skip ? max : skip + messages.size();
  // Members in byte order: messages, session_id, total.
  std::string body = "{\"messages\":" + transcript_messages_json(messages) + ",\"session_id\":";
  model::append_json_string(body, loc->session_id);
  body += ",\"total\":" + std::to_string(total) + "}";
  api::write_json_response(w, 200, body);
}

void route_post_vexlet_message(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                               std::string_view body) {
  const std::optional<agent_probe::TranscriptLocation> loc = find_session(w, state, path, kVexletMessageSuffix);
  if (!loc) return;
  // The socket sits beside the transcript with the extension replaced: a transcript at s/abc.log
  // is reached at s/abc.sock.
  std::filesystem::path socket = loc->path;
  socket.replace_extension(kAgentSocketExtension);
  // The session lookup runs before the body is parsed, so a request for an unknown tab gets a 404
  // even when its body is not valid JSON.
  lib::Result<JsonValue> v = model::parse_json_value(body);
  if (!v) {
    api::write_json_error(w, 400, std::string(kInvalidJsonBodyPrefix) + v.error().message);
    return;
  }
  // `text` is looked up only on an object. A non-object body, a missing member or a non-string
  // value all give the same 400.
  const auto text = v->is_object() ? v->find("text") : v->end();
  if (!v->is_object() || text == v->end() || !text->is_string()) {
    api::write_json_error(w, 400, kMissingTextField);
    return;
  }
  lib::Result<std::string> reply = agents::agent_socket_prompt(socket, text->get<std::string>());
  // A failed socket exchange is answered 502 with the socket's error message.
  if (!reply) {
    api::write_json_error(w, 502, std::string(kAgentSocketErrorPrefix) + reply.error().message);
    return;
  }
  JsonValue o = JsonValue::object();
  o["reply"] = std::move(*reply);
  o["session_id"] = loc->session_id;
  api::write_json_response(w, 200, model::write_json_value(o));
}

}  // namespace quorvane::api_routes
