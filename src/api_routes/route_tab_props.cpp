/*
 * Handles three per-tab display properties through one shared frame. Each route checks its body
 * first: badge and colour turn a bad body into a 400, while context turns any unusable body into a
 * clear. set_property then works under the shared-state lock. It finds the tab by the path id,
 * claims room on the connection's queue, rewrites the published snapshot through the route's
 * lambda, drops the cached tab list body and queues a TextSettingRequest. The lambdas resolve a
 * cleared badge or colour from the folder style of the tab's cwd.
 */
#include "api_routes/route_tab_props.h"

#include <functional>

#include "api_routes/connection_bound.h"
#include "api/json_text.h"
#include "api_routes/header_values.h"
#include "api_routes/route_net.h"
#include "api_routes/route_tab_create.h"
#include "api_routes/snapshot_view.h"
#include "lib/text.h"
#include "lib/utf8.h"
#include "lib/validators.h"
#include "model/json_record.h"
#include "storage/folder_styles.h"

namespace quorvane::api_routes {
namespace {

// The member `name` of an object body; none for a body that is empty, does
// not parse, is no object or lacks the member.
std::optional<model::JsonValue> body_member(std::string_view body, const char* name) {
  if (body.empty()) return std::nullopt;
  // Parse failures are swallowed into none, so for the callers an unparsable body reads the same
  // as a missing member.
  auto parsed = model::parse_json_value(body);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const auto it = parsed->find(name);
  if (it == parsed->end()) return std::nullopt;
  return *it;
}

std::optional<model::FolderStyle> style_of(const daemon_state::TabSnapshot& s) {
  std::optional<std::string> cwd;
  // Both levels of cwd must be present for a path to reach folder_style_for; otherwise it is asked
  // with none.
  if (s.cwd && *s.cwd) cwd = **s.cwd;
  return storage::folder_style_for(cwd);
}

std::string answer(std::string_view member, const std::optional<std::string>& value) {
  // Built by hand: a clear gives {"badge":null}, a set value gives {"badge":"x"} with the text
  // escaped by json_string.
  return "{\"" + std::string(member) + "\":" + (value ? api::json_string(*value) : std::string("null")) + "}";
}

// The common frame: find the tab, let `write` correct its snapshot, queue
// the value on `Queue`, answer.
template <auto Queue>
void set_property(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view id,
                  std::optional<std::string> value, std::string_view member,
                  const std::function<void(daemon_state::TabSnapshot&, const std::optional<std::string>&)>& write,
                  std::uint64_t connection) {
  const TabQueued queued = state.data().with([&](daemon_state::SharedStateData& d) {
    daemon_state::TabSnapshot* snap = snapshot_by_id(d.snapshots, id);
    if (snap == nullptr) return TabQueued::kNoTab;
    // The queue is claimed before the snapshot is touched, so a request refused for a missing tab
    // or a full connection leaves the snapshot unchanged. The counted size is the value's byte
    // length, 0 for a clear.
    auto* queue = daemon_state::queue_counted<Queue>(d, id, connection, value ? value->size() : 0);
    if (!queue) return TabQueued::kConnectionFull;
    write(*snap, value);
    // Dropping the cached body makes the next tab list rebuild from the corrected snapshot instead
    // of serving the old value.
    d.cached_tabs_body.reset();
    queue->push_back(daemon_state::TextSettingRequest{std::string(id), value});
    return TabQueued::kQueued;
  });
  if (!answer_unqueued(w, queued, kTabNotFound)) return;
  api::write_json_response(w, 200, answer(member, value));
}

}  // namespace

lib::Result<std::optional<std::string>> parse_badge_body(std::string_view body) {
  const auto m = body_member(body, "badge");
  if (!m) return lib::make_error(std::string(kBadgeMissing));
  // A null member is a valid request to clear, unlike a missing member, which is an error.
  if (m->is_null()) return std::optional<std::string>();
  if (!m->is_string()) return lib::make_error(std::string(kBadgeNotString));
  auto cleaned = lib::validate_badge(m->get<std::string>());
  // The validator's own error becomes the 400 text unchanged.
  if (!cleaned) return cleaned.error();
  return std::optional<std::string>(std::move(cleaned).value());
}

std::optional<std::string> parse_context_body(std::string_view body) {
  const auto m = body_member(body, "context");
  if (!m || !m->is_string()) return std::nullopt;
  // The cut comes before the blank check: a 2500-character string keeps its first kContextMaxChars
  // (2000). A whitespace-only string gives none, which clears the context rather than failing.
  std::string cut = lib::truncate_chars(m->get<std::string>(), kContextMaxChars);
  if (lib::trim_ws(cut).empty()) return std::nullopt;
  return cut;
}

lib::Result<std::optional<std::string>> parse_bg_color_body(std::string_view body) {
  const auto m = body_member(body, "color");
  // A missing member and one of another type share the same message.
  if (!m || !(m->is_null() || m->is_string())) return lib::make_error(std::string(kColorMissing));
  if (m->is_null()) return std::optional<std::string>();
  std::string color = m->get<std::string>();
  if (!is_hex_color(color)) return lib::make_error(std::string(kColorInvalid));
  return std::optional<std::string>(std::move(color));
}

void route_post_badge(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                      std::string_view body, std::uint64_t connection) {
  auto value = parse_badge_body(body);
  if (!value) {
    api::write_json_error(w, 400, value.error().message);
    return;
  }
  set_property<&daemon_state::PendingRequests::badge_requests>(
      w, state, by_id_path_id(path, kBadgeSuffix), std::move(value).value(), "badge",
               [](daemon_state::TabSnapshot& s, const std::optional<std::string>& v) {
                 // Reset first, so a clear with no folder badge leaves the tab with no badge at
                 // all.
                 s.badge.reset();
                 if (v) {
                   s.badge = daemon_state::make_shared_text(*v);
                 } else if (auto style = style_of(s); style && style->badge) {
                   s.badge = daemon_state::make_shared_text(*style->badge);
                 }
               },
               connection);
}

void route_post_context(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                        std::string_view body, std::uint64_t connection) {
  set_property<&daemon_state::PendingRequests::context_requests>(
      w, state, by_id_path_id(path, kContextSuffix), parse_context_body(body), "context",
               [](daemon_state::TabSnapshot& s, const std::optional<std::string>& v) {
                 // The context has no folder fallback: a clear leaves none.
                 s.context.reset();
                 if (v) s.context = daemon_state::make_shared_text(*v);
               },
               connection);
}

void route_post_bg_color(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                         std::string_view body, std::string_view default_color, std::uint64_t connection) {
  auto value = parse_bg_color_body(body);
  if (!value) {
    api::write_json_error(w, 400, value.error().message);
    return;
  }
  set_property<&daemon_state::PendingRequests::bg_color_requests>(
      w, state, by_id_path_id(path, kBgColorSuffix), std::move(value).value(), "color",
               [default_color](daemon_state::TabSnapshot& s, const std::optional<std::string>& v) {
                 // The colour is never left unset: the tab's own value comes first, then the
                 // folder style's colour, then default_color.
                 if (v) {
                   s.color = daemon_state::make_shared_text(*v);
                 } else if (auto style = style_of(s); style && style->color) {
                   s.color = daemon_state::make_shared_text(*style->color);
                 } else {
                   s.color = daemon_state::make_shared_text(std::string(default_color));
                 }
               },
               connection);
}

}  // namespace quorvane::api_routes
