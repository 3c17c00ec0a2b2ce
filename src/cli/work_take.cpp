/*
 * Leases the best open task for the current agent. take ranks the board's open tasks with
 * rank_open_tasks and either lists them on a dry run or tries claim_request on each in rank order
 * at the task's home, recording an award note locally once one is granted. ttl_millis and
 * claim_body build the request, and claim_request sorts the reply into granted, refused or failed.
 * Exit codes: 0 on a lease or dry run, 1 on a local failure, 3 when nothing is open or free.
 */
#include "cli/work_take.h"

#include <fmt/format.h>

#include <limits>

#include "cli/client_handlers.h"
#include "cli/fleet_args.h"
#include "cli/work_announce_bid_award_done_tasks.h"
#include "fleet/board.h"
#include "fleet/tasks.h"
#include "lib/debug_quote.h"
#include "model/json_writer.h"

namespace quorvane::cli::work {

namespace {

constexpr std::string_view kTakePrefix = "take";
constexpr std::string_view kClaimContentType = "application/json; charset=utf-8";
constexpr std::uint64_t kMillisPerSecond = 1000;

// A refusal is recognised only by an error message equal to the HTTP status prefix plus 409; any
// other error counts as a failure.
std::string refused_text() { return std::string(kHttpStatusPrefix) + "409"; }

}  // namespace

std::uint64_t ttl_millis(std::uint64_t seconds) {
  // Saturates instead of overflowing: any count above 18446744073709551 seconds becomes the
  // largest uint64.
  if (seconds > std::numeric_limits<std::uint64_t>::max() / kMillisPerSecond) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return seconds * kMillisPerSecond;
}

std::string claim_body(std::string_view holder, std::string_view key, std::uint64_t ttl_ms) {
  std::string out;
  model::JsonWriter w(out, model::JsonStyle::kPretty);
  w.begin_object();
  w.key("holder");
  w.string(holder);
  w.key("key");
  w.string(key);
  w.key("ttl_ms");
  w.u64(ttl_ms);
  w.end_object();
  return out;
}

ClaimOutcome claim_request(const LocalApi& home, std::string_view key, std::string_view holder,
                           std::uint64_t ttl_ms) {
  lib::Status st =
      api_request(home, "POST", kClaimsPath, kClaimContentType).send_discarding(claim_body(holder, key, ttl_ms));
  if (st.ok()) return {ClaimOutcome::Kind::kGranted, {}};
  if (st.error().message == refused_text()) return {ClaimOutcome::Kind::kRefused, {}};
  return {ClaimOutcome::Kind::kFailed, st.error().message};
}

int take(Args args) {
  auto parsed = TakeArgs::parse_words(std::vector<std::string>(args.begin(), args.end()));
  // parse_words yields either an exit code, returned as is, or the parsed arguments.
  if (const int* code = std::get_if<int>(&parsed)) return *code;
  const TakeArgs& a = std::get<TakeArgs>(parsed);

  const std::string agent = agent_identity();
  const std::vector<fleet::Task> tasks = fleet::fold_tasks(fleet::read_board());
  const std::vector<const fleet::Task*> ranked = fleet::rank_open_tasks(tasks, agent);
  if (ranked.empty()) {
    write_out(kNothingOpen);
    return 3;
  }
  if (a.dry_run) {
    std::string out;
    for (const fleet::Task* t : ranked) out += fleet::format_task_line(*t) + "\n";
    write_out(out);
    return 0;
  }
  auto local = discover_local_api();
  if (!local.ok()) {
    write_err_line(kTakePrefix, local.error().message);
    return 1;
  }
  // The printed messages below still show a.ttl in seconds, not the saturated milliseconds.
  const std::uint64_t ttl_ms = ttl_millis(a.ttl);
  for (const fleet::Task* t : ranked) {
    const TaskHome home = task_home(*t, local.value());
    const std::string key = std::string(kTaskKeyPrefix) + t->id;
    // The task's id and home come from the board, maybe from another host.
    const std::string shown_key = lib::escape_controls(key);
    const ClaimOutcome outcome = claim_request(LocalApi{home.base_url, home.token}, key, agent, ttl_ms);
    if (outcome.kind == ClaimOutcome::Kind::kGranted) {
      model::Note award = model::make_note(model::NoteKind::kAward, agent, "");
      award.task = t->id;
      award.to = agent;
      // The lease is held either way; a board that missed the award still
      // shows the task open, so say so.
      if (auto noted = fleet::append_note(std::move(award)); !noted.ok()) {
        write_err_line(kTakePrefix, "could not record the award: " + noted.error().message);
      }
      std::string out = fleet::format_task_line(*t) + "\n";
      out += home.host
                 ? fmt::format(fmt::runtime(kLeasedFromHome), shown_key, a.ttl, agent, lib::escape_controls(*home.host))
                 : fmt::format(fmt::runtime(kLeasedHere), shown_key, a.ttl, agent);
      write_out(out);
      return 0;
    }
    // A refusal moves on to the next ranked task; a failure on this host's own API stops with exit
    // 1.
    if (outcome.kind == ClaimOutcome::Kind::kRefused) continue;
    if (!home.host) {
      write_err_line(kTakePrefix, outcome.error);
      return 1;
    }
    write_err(fmt::format(fmt::runtime(kHomeUnreachable), shown_key, outcome.error));
    // When a remote home fails, the lease is tried on this host instead; if that is not granted
    // either, the loop goes on to the next task.
    if (claim_request(local.value(), key, agent, ttl_ms).kind == ClaimOutcome::Kind::kGranted) {
      write_out(fleet::format_task_line(*t) + "\n" + fmt::format(fmt::runtime(kLeasedLocally), shown_key, agent));
      return 0;
    }
  }
  write_out(kNothingFree);
  return 3;
}

}  // namespace quorvane::cli::work
