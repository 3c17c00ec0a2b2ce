#include "api_routes/route_net.h"

#include "api/tab_key.h"
#include "api_routes/snapshot_view.h"
#include "lib/log.h"
#include "lib/process.h"
#include "model/json_record.h"
#include "net_policy/allowlist.h"
#include "net_policy/ip_cidr.h"

namespace quorvane::api_routes {
namespace {

// The `disabled` member of a JSON object body, when it is a boolean.
std::optional<bool> requested_disabled(std::string_view body) {
  if (body.empty()) return std::nullopt;
  auto parsed = model::parse_json_value(body);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const auto it = parsed->find("disabled");
  if (it == parsed->end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// Answers a queued change with what the step did with it, waiting at most
// `bound` for the step.
void answer_change(api::ResponseWriter& w, const daemon_state::ChangeWait& wait, std::chrono::milliseconds bound,
                   std::string_view made_body) {
  const std::optional<daemon_state::ChangeOutcome> outcome = wait.wait(bound);
  if (!outcome) {
    QV_WARN(kNetLogTarget, kChangeNotYetAppliedLog, bound.count());
    api::write_json_error(w, 504, kChangeNotYetApplied);
    return;
  }
  switch (outcome->verdict) {
    case daemon_state::ChangeVerdict::kMade:
      api::write_json_response(w, 200, made_body);
      return;
    case daemon_state::ChangeVerdict::kRefused:
      api::write_json_error(w, 409, outcome->reason);
      return;
    case daemon_state::ChangeVerdict::kTabGone:
      api::write_json_error(w, 404, kNetTabNotFound);
      return;
    case daemon_state::ChangeVerdict::kFailed:
      break;
  }
  api::write_json_error(w, 500, outcome->reason);
}

}  // namespace

bool bwrap_installed() { return lib::resolve_program("bwrap").has_value(); }

std::string by_id_path_id(std::string_view path, std::string_view suffix) {
  std::optional<api::TabKeyRef> key = api::cut_tab_key(path, suffix);
  if (!key || !key->by_id) return {};
  return std::move(key->key);
}

std::vector<std::string> net_allow_entries(const model::JsonValue& body, std::string_view name) {
  std::vector<std::string> out;
  if (!body.is_object()) return out;
  const auto it = body.find(std::string(name));
  if (it == body.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

void route_post_net(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                    std::string_view body, const BwrapProbe& bwrap_found, std::chrono::milliseconds wait) {
  const std::string id = by_id_path_id(path, kNetSuffix);
  const std::optional<bool> requested = requested_disabled(body);
  enum class Outcome { kNotFound, kNoBwrap, kQueued };
  bool value = false;
  std::pair<daemon_state::ChangePromise, daemon_state::ChangeWait> change = daemon_state::make_change_pair();
  daemon_state::ChangePromise& promise = change.first;
  const daemon_state::ChangeWait& waiter = change.second;
  // The tab list keeps showing what is in force: a cut is shown once the
  // step has made it, and one it refuses is never shown.
  const Outcome outcome = state.data().with([&](daemon_state::SharedStateData& d) {
    const daemon_state::TabSnapshot* snap = snapshot_by_id(d.snapshots, id);
    if (snap == nullptr) return Outcome::kNotFound;
    value = requested.value_or(!snap->net_disabled);
    // Cutting needs bwrap whatever else the host offers; giving the
    // internet back never does.
    if (value && !(bwrap_found && bwrap_found())) return Outcome::kNoBwrap;
    d.requests.net_requests.push_back(daemon_state::NetRequest{std::string(id), value, std::move(promise)});
    return Outcome::kQueued;
  });
  switch (outcome) {
    case Outcome::kNotFound:
      api::write_json_error(w, 404, kNetTabNotFound);
      return;
    case Outcome::kNoBwrap:
      api::write_json_error(w, 412, kBwrapMissing);
      return;
    case Outcome::kQueued:
      daemon_state::wake_main_loop(state);
      answer_change(w, waiter, wait, value ? "{\"net_disabled\":true}" : "{\"net_disabled\":false}");
      return;
  }
}

void route_post_net_allow(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                          std::string_view body, std::chrono::milliseconds wait) {
  model::JsonValue parsed = model::JsonValue::object();
  if (!body.empty()) {
    auto p = model::parse_json_value(body);
    if (!p.ok()) {
      api::write_json_error(w, 400, kInvalidJsonBody);
      return;
    }
    parsed = std::move(p).value();
  }
  daemon_state::NetAllowRequest req;
  for (const std::string& text : net_allow_entries(parsed, "presets")) {
    const auto preset = net_policy::preset_from_text(text);
    if (!preset) {
      api::write_json_error(w, 400, std::string(kUnknownPreset) + text);
      return;
    }
    req.presets.push_back(*preset);
  }
  req.domains = net_allow_entries(parsed, "domains");
  req.cidrs = net_allow_entries(parsed, "cidrs");
  for (const std::string& text : req.cidrs) {
    if (!net_policy::parse_cidr(text)) {
      api::write_json_error(w, 400, std::string(kInvalidCidr) + text);
      return;
    }
  }
  const bool active = !req.presets.empty() || !req.domains.empty() || !req.cidrs.empty();
  req.tab_id = std::string(by_id_path_id(path, kNetAllowSuffix));
  std::pair<daemon_state::ChangePromise, daemon_state::ChangeWait> change = daemon_state::make_change_pair();
  daemon_state::ChangePromise& promise = change.first;
  const daemon_state::ChangeWait& waiter = change.second;
  req.outcome = std::move(promise);
  // As for a cut, the tab list shows the allowlist (and the internet it
  // gives back) once the step has made it.
  const bool found = state.data().with([&](daemon_state::SharedStateData& d) {
    if (snapshot_by_id(d.snapshots, req.tab_id) == nullptr) return false;
    d.requests.net_allow_requests.push_back(std::move(req));
    return true;
  });
  if (!found) {
    api::write_json_error(w, 404, kNetTabNotFound);
    return;
  }
  daemon_state::wake_main_loop(state);
  answer_change(w, waiter, wait, active ? "{\"allowlist_active\":true}" : "{\"allowlist_active\":false}");
}

}  // namespace quorvane::api_routes
