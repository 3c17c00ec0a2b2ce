/*
 * Implements the network-change routes, which wait for the main loop's step to report what it did.
 * Each route checks its body first. Under the shared-state lock it then finds the tab, checks for
 * shutdown, and takes a waiting seat, a per-tab change hold and a per-connection queue slot, in
 * that order. It queues a request carrying the promise half of a change pair. After the lock it
 * calls `queued`, wakes the main loop and waits on the other half for at most `bound`, and
 * answer_change maps the step's verdict to a status. Refusals before queuing are answered at once.
 */
#include "api_routes/route_net.h"

#include "api_routes/connection_bound.h"
#include "api/tab_key.h"
#include "api_routes/snapshot_view.h"
#include "lib/log.h"
#include "lib/log_repeats.h"
#include "lib/process.h"
#include "lib/process_flags.h"
#include "model/json_record.h"
#include "net_policy/allowlist.h"
#include "net_policy/ip_cidr.h"

namespace quorvane::api_routes {
namespace {

// The `disabled` member of a JSON object body, when it is a boolean.
std::optional<bool> requested_disabled(std::string_view body) {
  // An empty body, bad JSON, a non-object or a non-boolean `disabled` all give none, which asks
  // the step for a toggle.
  if (body.empty()) return std::nullopt;
  auto parsed = model::parse_json_value(body);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const auto it = parsed->find("disabled");
  if (it == parsed->end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::string net_body(bool disabled) { return disabled ? "{\"net_disabled\":true}" : "{\"net_disabled\":false}"; }

// Answers a queued change with what the step did with it, waiting at most
// `bound` for the step. `made_body` gives the answer's body from the
// outcome of a change that was made.
template <class MadeBody>
void answer_change(api::ResponseWriter& w, const daemon_state::ChangeWait& waiter, std::chrono::milliseconds bound,
                   MadeBody&& made_body) {
  // No outcome within the bound gives 504, but the request stays queued and the step can still
  // apply it later.
  const std::optional<daemon_state::ChangeOutcome> outcome = waiter.wait(bound);
  if (!outcome) {
    QV_WARN(kNetLogTarget, kChangeNotYetAppliedLog, bound.count());
    api::write_json_error(w, 504, kChangeNotYetApplied);
    return;
  }
  // kFailed falls out of the switch to the 500 below; every other verdict returns inside it.
  switch (outcome->verdict) {
    case daemon_state::ChangeVerdict::kMade:
      api::write_json_response(w, 200, made_body(*outcome));
      return;
    case daemon_state::ChangeVerdict::kRefused:
      api::write_json_error(w, 409, outcome->reason);
      return;
    case daemon_state::ChangeVerdict::kTabGone:
      api::write_json_error(w, 404, kNetTabNotFound);
      return;
    case daemon_state::ChangeVerdict::kPreconditionFailed:
      api::write_json_error(w, 412, outcome->reason);
      return;
    case daemon_state::ChangeVerdict::kStopping:
      api::write_json_error(w, 503, outcome->reason);
      return;
    case daemon_state::ChangeVerdict::kFailed:
      break;
  }
  api::write_json_error(w, 500, outcome->reason);
}

}  // namespace

void refuse_change(api::ResponseWriter& w, std::string_view tab_name, std::string_view cause) {
  // A client can repeat this at will: once per interval, with a count. The
  // causes are the routes' fixed texts.
  lib::warn_repeated(kNetLogTarget, cause, fmt::format(fmt::runtime(kChangeNotTakenLog), tab_name, cause));
  api::write_json_error(w, 503, daemon_state::kTooManyWaitingChanges);
}

bool bwrap_installed() { return lib::resolve_program("bwrap").has_value(); }

std::string by_id_path_id(std::string_view path, std::string_view suffix) {
  std::optional<api::TabKeyRef> key = api::cut_tab_key(path, suffix);
  // Gives the empty string for a path that does not cut, or for one using a key form other than
  // by-id.
  if (!key || !key->by_id) return {};
  return std::move(key->key);
}

std::vector<std::string> net_allow_entries(const model::JsonValue& body, std::string_view name) {
  std::vector<std::string> out;
  if (!body.is_object()) return out;
  const auto it = body.find(std::string(name));
  if (it == body.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    // Non-string elements are skipped, e.g. ["a", 3, "b"] gives a and b.
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

void route_post_net(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                    std::string_view body, std::uint64_t connection, const BwrapProbe& bwrap_found,
                    std::chrono::milliseconds bound, const std::function<void()>& queued) {
  const std::string id = by_id_path_id(path, kNetSuffix);
  const std::optional<bool> requested = requested_disabled(body);
  enum class Outcome { kNotFound, kNoBwrap, kNoSeat, kTabFull, kStopping, kConnectionFull, kQueued };
  std::string tab_name;
  std::optional<daemon_state::ChangeWaits::Seat> seat;
  // The promise half moves into the queued request so the step can report to the waiter that stays
  // in this frame.
  std::pair<daemon_state::ChangePromise, daemon_state::ChangeWait> change = daemon_state::make_change_pair();
  daemon_state::ChangePromise& promise = change.first;
  const daemon_state::ChangeWait& waiter = change.second;
  // The tab list keeps showing what is in force: a cut is shown once the
  // step has made it, and one it refuses is never shown. A toggle is left
  // to the step, which resolves it in order with the tab's other changes.
  const Outcome outcome = state.data().with([&](daemon_state::SharedStateData& d) {
    const daemon_state::TabSnapshot* snap = snapshot_by_id(d.snapshots, id);
    if (snap == nullptr) return Outcome::kNotFound;
    // The name is copied out for the logs that are written after the lock is released.
    tab_name = daemon_state::text_of(snap->name);
    // Cutting needs bwrap whatever else the host offers; giving the
    // internet back never does.
    if (requested.value_or(false) && !(bwrap_found && bwrap_found())) return Outcome::kNoBwrap;
    // Checked under the lock the stop takes the queue with: a change queued
    // after that would never be applied.
    if (lib::shutdown_requested().load()) return Outcome::kStopping;
    // The seat is kept in a variable of the route rather than of the lambda, so it lives on
    // through the wait for the outcome.
    seat = state.change_waits()->take(connection);
    if (!seat) return Outcome::kNoSeat;
    // The tab hold moves into the request, so the change stays counted while it is queued, whether
    // or not its client still waits.
    std::optional<daemon_state::TabHold> hold = daemon_state::hold_change(state, id);
    if (!hold) return Outcome::kTabFull;
    auto* queue = daemon_state::queue_counted<&daemon_state::PendingRequests::net_requests>(d, id, connection, body.size());
    if (!queue) return Outcome::kConnectionFull;
    queue->push_back(daemon_state::NetRequest{std::string(id), requested, std::move(promise), std::move(*hold)});
    return Outcome::kQueued;
  });
  // Called on every outcome, not-found included, and before any wait.
  if (queued) queued();
  switch (outcome) {
    case Outcome::kNotFound:
      api::write_json_error(w, 404, kNetTabNotFound);
      return;
    case Outcome::kNoBwrap:
      // This refusal is logged every time, not through the repeat counter that refuse_change uses.
      QV_WARN(kNetLogTarget, kCutRefusedLog, tab_name, kBwrapMissing);
      api::write_json_error(w, 412, kBwrapMissing);
      return;
    case Outcome::kNoSeat:
    case Outcome::kTabFull:
      refuse_change(w, tab_name, outcome == Outcome::kNoSeat ? kNoSeatCause : kTabChangesFullCause);
      return;
    case Outcome::kStopping:
      api::write_json_error(w, 503, daemon_state::kStoppingChange);
      return;
    case Outcome::kConnectionFull:
      refuse_connection_full(w);
      return;
    case Outcome::kQueued:
      // The main loop is woken only when a request was queued; refusals never reach the step.
      daemon_state::wake_main_loop(state);
      answer_change(w, waiter, bound, [&](const daemon_state::ChangeOutcome& made) {
        // The step's reported value wins; without one, the requested value and then false are
        // used, so a toggle with nothing reported answers net_disabled false.
        return net_body(made.net_disabled.value_or(requested.value_or(false)));
      });
      return;
  }
}

void route_post_net_allow(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                          std::string_view body, std::uint64_t connection, std::chrono::milliseconds bound,
                          const std::function<void()>& queued) {
  // An empty body counts as an empty object, so it queues empty lists and answers allowlist_active
  // false.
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
  // The first unknown preset refuses the whole request with its text appended, before anything is
  // queued.
  for (const std::string& text : net_allow_entries(parsed, "presets")) {
    const auto preset = net_policy::preset_from_text(text);
    if (!preset) {
      api::write_json_error(w, 400, std::string(kUnknownPreset) + text);
      return;
    }
    req.presets.push_back(*preset);
  }
  // Domains are passed on unchecked here; only CIDRs are parsed, and the first bad one refuses the
  // request.
  req.domains = net_allow_entries(parsed, "domains");
  req.cidrs = net_allow_entries(parsed, "cidrs");
  for (const std::string& text : req.cidrs) {
    if (!net_policy::parse_cidr(text)) {
      api::write_json_error(w, 400, std::string(kInvalidCidr) + text);
      return;
    }
  }
  // Taken from the request body, not from the step's outcome, which the answer body below ignores.
  const bool active = !req.presets.empty() || !req.domains.empty() || !req.cidrs.empty();
  req.tab_id = std::string(by_id_path_id(path, kNetAllowSuffix));
  std::pair<daemon_state::ChangePromise, daemon_state::ChangeWait> change = daemon_state::make_change_pair();
  daemon_state::ChangePromise& promise = change.first;
  const daemon_state::ChangeWait& waiter = change.second;
  // The promise goes into the request before the lock because the whole request is moved into the
  // queue.
  req.promise = std::move(promise);
  // As for a cut, the tab list shows the allowlist (and the internet it
  // gives back) once the step has made it.
  std::optional<daemon_state::ChangeWaits::Seat> seat;
  std::string tab_name;
  enum class Outcome { kNotFound, kNoSeat, kTabFull, kStopping, kConnectionFull, kQueued };
  const Outcome outcome = state.data().with([&](daemon_state::SharedStateData& d) {
    const daemon_state::TabSnapshot* snap = snapshot_by_id(d.snapshots, req.tab_id);
    if (snap == nullptr) return Outcome::kNotFound;
    tab_name = daemon_state::text_of(snap->name);
    // Unlike route_post_net, no bwrap check comes before this.
    if (lib::shutdown_requested().load()) return Outcome::kStopping;
    seat = state.change_waits()->take(connection);
    if (!seat) return Outcome::kNoSeat;
    std::optional<daemon_state::TabHold> hold = daemon_state::hold_change(state, req.tab_id);
    if (!hold) return Outcome::kTabFull;
    auto* queue = daemon_state::queue_counted<&daemon_state::PendingRequests::net_allow_requests>(d, req.tab_id,
                                                                                                connection, body.size());
    if (!queue) return Outcome::kConnectionFull;
    req.hold = std::move(*hold);
    queue->push_back(std::move(req));
    return Outcome::kQueued;
  });
  if (queued) queued();
  if (outcome == Outcome::kNotFound) {
    api::write_json_error(w, 404, kNetTabNotFound);
    return;
  }
  if (outcome == Outcome::kNoSeat || outcome == Outcome::kTabFull) {
    refuse_change(w, tab_name, outcome == Outcome::kNoSeat ? kNoSeatCause : kTabChangesFullCause);
    return;
  }
  if (outcome == Outcome::kStopping) {
    api::write_json_error(w, 503, daemon_state::kStoppingChange);
    return;
  }
  if (outcome == Outcome::kConnectionFull) {
    refuse_connection_full(w);
    return;
  }
  // Only a queued request reaches this point; each refusal has already returned.
  daemon_state::wake_main_loop(state);
  answer_change(w, waiter, bound, [active](const daemon_state::ChangeOutcome&) {
    return std::string(active ? "{\"allowlist_active\":true}" : "{\"allowlist_active\":false}");
  });
}

}  // namespace quorvane::api_routes
