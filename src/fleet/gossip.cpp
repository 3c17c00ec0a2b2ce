/*
 * Runs one gossip exchange per configured endpoint and reports each outcome. An exchange pulls the
 * peer's board, records its reported origin, merges the entries locally by id and, unless
 * pull-only, pushes the local board back in batches. Every failure ends as text in the report
 * instead of an exception. Reports are then rendered as single printable lines.
 */
#include "fleet/gossip.h"

#include <fmt/format.h>

#include "fleet/board.h"
#include "fleet/federation.h"
#include "fleet/pull_reply.h"
#include "fleet/push_batches.h"
#include "lib/debug_quote.h"
#include "lib/paths.h"
#include "lib/utf8.h"
#include "model/json_record.h"
#include "model/note.h"
#include "remote/peer_request.h"
#include "storage/preferences.h"

namespace quorvane::fleet::gossip {

namespace {

// The HTTP status Payload Too Large.
constexpr long kPayloadTooLarge = 413;

std::string describe_failure(const lib::Error& error) {
  // A 413 gets the batch-refused wording around the transport's own message.
  if (remote::http_status_of(error) == kPayloadTooLarge) return fmt::format(fmt::runtime(kBatchRefused), error.message);
  return error.message;
}

}  // namespace

std::optional<model::JsonValue> parse_reply_json(std::string_view body) {
  lib::Result<model::JsonValue> v = model::parse_json_value(body);
  if (!v.ok()) return std::nullopt;
  return std::move(v).value();
}

std::optional<std::uint64_t> read_merged_count(const model::JsonValue& value) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find("merged");
  // A negative, fractional, missing or non-numeric `merged` gives nothing.
  if (it == value.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

GossipReport gossip_with_peer(const model::RemoteEndpoint& endpoint, bool pull_only) {
  GossipReport report;
  report.label = endpoint.label;

  // The pulled body is capped at kMaxReplyBytes.
  auto pulled = remote::peer_request(endpoint, "GET", kBlackboardPath).max_body(kMaxReplyBytes).send();
  if (!pulled.ok()) {
    // An over-cap body is reported as a read error, not as a transport failure.
    report.error = remote::is_body_too_large(pulled.error())
                       ? fmt::format(fmt::runtime(kReadError), pulled.error().message)
                       : describe_failure(pulled.error());
    return report;
  }
  // Checked before parsing, so bad bytes fail the exchange as a read error.
  if (!lib::is_valid_utf8(pulled->body)) {
    report.error = fmt::format(fmt::runtime(kReadError), remote::kNotUtf8Text);
    return report;
  }
  fleet::PullReply reply = fleet::read_pull_reply(pulled->body);
  if (reply.unreadable) {
    report.error = fmt::format(fmt::runtime(kReadError), *reply.unreadable);
    return report;
  }
  // The skipped count is kept even if the merge below fails.
  report.skipped = reply.skipped;
  if (reply.origin) {
    // The origin is learned before the merge, so the mapping is recorded even when merging fails.
    fleet::federation_learn(*reply.origin, endpoint.id);
    report.origin = std::move(reply.origin);
  }
  // Only ids new to the local board are appended; the count becomes `pulled`.
  lib::Result<std::size_t> merged = fleet::merge_notes(reply.entries);
  if (!merged.ok()) {
    report.error = merged.error().message;
    return report;
  }
  report.pulled = merged.value();
  if (pull_only) return report;

  // The whole board, in batches the peer accepts. A batch the peer refuses
  // as too large does not keep the later ones from it; any other failure
  // ends the push.
  for (const std::string& body : fleet::push_bodies(fleet::read_board())) {
    auto pushed =
        remote::peer_request(endpoint, "POST", kBlackboardPath, kPushContentType).max_body(kMaxReplyBytes).send(body);
    if (!pushed.ok()) {
      // A reply body too long to read is no failure of the push itself.
      if (remote::is_body_too_large(pushed.error())) continue;
      // Only the first push error is reported; later ones are dropped.
      if (!report.error) report.error = describe_failure(pushed.error());
      // A refused batch moves on to the next; any other failure ends the push here.
      if (remote::http_status_of(pushed.error()) == kPayloadTooLarge) continue;
      return report;
    }
    // An unreadable reply or a missing count adds zero to `pushed`.
    if (const auto v = parse_reply_json(pushed->body)) report.pushed += read_merged_count(*v).value_or(0);
  }
  return report;
}

std::vector<GossipReport> gossip_all() {
  const model::Preferences prefs = storage::load_preferences(lib::config_dir());
  std::vector<GossipReport> reports;
  reports.reserve(prefs.remote_endpoints.size());
  // Endpoints run one after another; a failed exchange does not stop the rest.
  for (const auto& e : prefs.remote_endpoints) reports.push_back(gossip_with_peer(e, false));
  return reports;
}

std::string gossip_peer_line(const GossipReport& report) {
  if (report.error) return report.label + ": " + lib::escape_controls(*report.error);
  std::string suffix = report.origin ? " (" + lib::escape_controls(*report.origin) + ")" : std::string();
  // Example: label "lab", origin "h1", pulled 3, pushed 0 gives "lab (h1): pulled 3 pushed 0".
  return fmt::format("{}{}: pulled {} pushed {}", report.label, suffix, report.pulled, report.pushed);
}

}  // namespace quorvane::fleet::gossip
