// The `logs` command: the running daemon's recent error, warning and
// information records from its in-memory ring (GET /logs, loopback only),
// one line each, or the raw reply with --json.
//
// A record's text is often another host's (a tab name a peer sent, an
// upload's name from a share-link holder), and the ring keeps it as it
// came. A record is printed as one line whatever its message holds, its
// control characters escaped as the daemon's standard error writes them,
// so the operator reads the same line in both places and no message sets
// the terminal's title, clears its screen or forges a record line.
#include "cli/cmd_logs.h"

#include <fmt/format.h>

#include "cli/client_api.h"
#include "cli/client_handlers.h"
#include "cli/logs_style_args.h"
#include "lib/debug_quote.h"
#include "model/json_record.h"

namespace quorvane::cli::logs {
namespace {

constexpr std::string_view kPrefix = "logs";
constexpr std::string_view kLogsPath = "/logs";
constexpr std::string_view kLinesQuery = "?lines=";
constexpr std::string_view kRefused =
    "logs: refused \u2014 /logs answers callers on 127.0.0.1 only; run this on the daemon's host\n";
constexpr std::string_view kReadPrefix = "logs: read";
constexpr std::string_view kParsePrefix = "logs: parse";
constexpr std::string_view kBadShape = "logs: unexpected response shape\n";
constexpr std::string_view kNoRecords = "(no records yet \u2014 the ring fills as the daemon logs)\n";
constexpr std::size_t kMaxReplyBytes = 10 * 1024 * 1024;
constexpr long kForbidden = 403;

std::string text_field(const model::JsonValue& record, std::string_view name) {
  if (!record.is_object()) return {};
  auto it = record.find(name);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::uint64_t ts_field(const model::JsonValue& record) {
  if (!record.is_object()) return 0;
  auto it = record.find("ts_ms");
  if (it == record.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

}  // namespace

std::string format_log_time(std::uint64_t ts_ms, std::string_view level, std::string_view target,
                            std::string_view msg) {
  return fmt::format("{:02}:{:02}:{:02}.{:03} {:<5} {}: {}", (ts_ms / 3600000) % 24, (ts_ms / 60000) % 60,
                     (ts_ms / 1000) % 60, ts_ms % 1000, lib::escape_controls(level), lib::escape_controls(target),
                     lib::escape_controls(msg));
}

int run(Args args) {
  auto parsed = LogsArgs::parse_words(std::vector<std::string>(args.begin(), args.end()));
  if (const int* code = std::get_if<int>(&parsed)) return *code;
  const LogsArgs& a = std::get<LogsArgs>(parsed);

  auto api = discover_local_api();
  if (!api.ok()) {
    write_err_line(kPrefix, api.error().message);
    return 1;
  }
  std::string path(kLogsPath);
  if (a.lines) path += std::string(kLinesQuery) + std::to_string(*a.lines);
  auto reply = api_get(api.value(), path).max_body(kMaxReplyBytes).send();
  if (!reply.ok()) {
    if (http_status_of(reply.error()) == kForbidden) {
      write_err(kRefused);
    } else if (is_body_too_large(reply.error())) {
      write_err_line(kReadPrefix, reply.error().message);
    } else {
      write_err_line(kPrefix, reply.error().message);
    }
    return 1;
  }
  const std::string& body = reply.value().body;
  if (a.json) {
    write_out(body + "\n");
    return 0;
  }
  auto doc = model::parse_json_value(body);
  if (!doc.ok()) {
    write_err_line(kParsePrefix, doc.error().message);
    return 1;
  }
  const model::JsonValue& v = doc.value();
  auto lines = v.is_object() ? v.find("lines") : v.end();
  if (!v.is_object() || lines == v.end() || !lines->is_array()) {
    write_err(kBadShape);
    return 1;
  }
  if (lines->empty()) {
    write_out(kNoRecords);
    return 0;
  }
  std::string out;
  for (const auto& record : *lines) {
    out += format_log_time(ts_field(record), text_field(record, "level"), text_field(record, "target"),
                           text_field(record, "msg"));
    out += '\n';
  }
  write_out(out);
  return 0;
}

}  // namespace quorvane::cli::logs
