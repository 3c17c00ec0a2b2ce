/*
 * Runs the task-market commands by appending notes to this host's board and, for done, giving the
 * task's lease back at its home. announce, bid, award and done check their words, exiting 2 on bad
 * input, then call write_note, which stamps the note with agent_identity, appends it and echoes
 * the result, exiting 1 if the append fails. done calls release_lease only after its note is
 * written; it locates the home with task_home and posts release_body, ignoring the outcome. tasks
 * folds the board into tasks and hides finished ones unless --all.
 */
#include "cli/work_announce_bid_award_done_tasks.h"

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "cli/client_handlers.h"
#include "fleet/board.h"
#include "fleet/federation.h"
#include "lib/paths.h"
#include "storage/preferences.h"
#include "lib/text.h"
#include "lib/utf8.h"
#include "model/json_writer.h"

namespace quorvane::cli::work {

namespace {

constexpr std::string_view kCostFlag = "--cost";
constexpr std::string_view kToFlag = "--to";
constexpr std::string_view kFailFlag = "--fail";
constexpr std::string_view kAllFlag = "--all";
constexpr std::string_view kReleaseContentType = "application/json; charset=utf-8";

// Joins words[from..] with single spaces, dropping words equal to skip; first keeps a dropped
// leading word from leaving a leading space: join({"t","--fail","ok"}, 1, "--fail") is "ok".
std::string join(Args words, std::size_t from, std::string_view skip = {}) {
  std::string out;
  bool first = true;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (!skip.empty() && words[i] == skip) continue;
    if (!first) out += ' ';
    out += words[i];
    first = false;
  }
  return out;
}

// Appends the note and prints "<kind> <task as typed> <msg>"; 0 or 1.
int write_note(std::string_view command, model::NoteKind kind, std::string_view task_arg, std::string msg,
               const std::function<void(model::Note&)>& fill = {}) {
  model::Note note = model::make_note(kind, agent_identity(), std::move(msg));
  // The stored task id is trimmed, while the echoed line below repeats task_arg exactly as typed.
  note.task = std::string(lib::trim_ws(task_arg));
  if (fill) fill(note);
  auto written = fleet::append_note(std::move(note));
  if (!written.ok()) {
    write_err_line(command, written.error().message);
    return 1;
  }
  std::string line(command);
  line += ' ';
  line += task_arg;
  line += ' ';
  // Echoes the message as returned by append_note, not msg as passed in.
  line += written->msg;
  line += '\n';
  write_out(line);
  return 0;
}

// The lease of a finished task goes back to its home; nothing is reported.
void release_lease(std::string_view task_arg) {
  // Without a local API there is nothing to release, and the command stays silent.
  auto local = discover_local_api();
  if (!local.ok()) return;
  const std::string id(lib::trim_ws(task_arg));
  const std::string key = std::string(kTaskKeyPrefix) + id;
  // Stays this host's API when the trimmed id matches no task on the board.
  TaskHome home{local->base_url, local->token, std::nullopt};
  for (const auto& t : fleet::fold_tasks(fleet::read_board())) {
    if (t.id == id) {
      home = task_home(t, local.value());
      break;
    }
  }
  LocalApi target{home.base_url, home.token};
  (void)api_request(target, "POST", kReleasePath, kReleaseContentType).send_discarding(release_body(agent_identity(), key));
}

}  // namespace

std::string agent_identity() {
  const char* v = std::getenv(kAgentEnv);
  // Falls back to _TAB_ID only when QUORVANE_AGENT is unset or not valid UTF-8; a set but blank
  // QUORVANE_AGENT skips _TAB_ID and ends at cli@<origin>.
  if (v == nullptr || !lib::is_valid_utf8(v)) v = std::getenv(kTabIdEnv);
  if (v != nullptr && lib::is_valid_utf8(v)) {
    const std::string_view t = lib::trim_ws(v);
    if (!t.empty()) return std::string(t);
  }
  return std::string(kCliAgentPrefix) + fleet::board_origin();
}

TaskHome task_home(const fleet::Task& task, const LocalApi& local) {
  TaskHome here{local.base_url, local.token, std::nullopt};
  if (!task.origin) return here;
  // Preferences are read from disk on each call, but only for tasks that carry an origin.
  const model::Preferences prefs = storage::load_preferences(lib::config_dir());
  const auto endpoint = fleet::federation_lookup(*task.origin, fleet::board_origin(), prefs.remote_endpoints);
  if (!endpoint) return here;
  return TaskHome{endpoint->url, endpoint->token, *task.origin};
}

std::optional<std::int64_t> parse_cost(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Magnitude up to 2^63 for a negative value, 2^63 - 1 otherwise.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Rejects a digit before the value could pass the limit: unsigned "9223372036854775808" fails
    // at its last 8 since 922337203685477580 > (2^63-1-8)/10, while with '-' the limit is 2^63 and
    // it passes.
    if (value > (limit - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  // 2^63 has no positive int64, so it maps straight to the minimum instead of being negated.
  if (negative) return value == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                         : -static_cast<std::int64_t>(value);
  return static_cast<std::int64_t>(value);
}

std::string release_body(std::string_view holder, std::string_view key) {
  std::string out;
  model::JsonWriter w(out, model::JsonStyle::kPretty);
  w.begin_object();
  w.key("holder");
  w.string(holder);
  w.key("key");
  w.string(key);
  w.end_object();
  return out;
}

int announce(Args args) {
  if (args.empty()) {
    write_err(kMarketUsage);
    return 2;
  }
  if (args.size() == 1) {
    write_err(kAnnounceNeedsTitle);
    return 2;
  }
  return write_note("announce", model::NoteKind::kAnnounce, args[0], join(args, 1));
}

int bid(Args args) {
  if (args.empty()) {
    write_err(kMarketUsage);
    return 2;
  }
  std::optional<std::int64_t> cost;
  std::vector<std::string> words;
  // Scans from the word after the task id; a repeated --cost keeps the last value, and every other
  // word joins the message.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == kCostFlag) {
      std::optional<std::int64_t> c;
      // A --cost with no following word leaves c empty and so gets the same error as a non-number.
      if (i + 1 < args.size()) c = parse_cost(args[i + 1]);
      if (!c) {
        write_err(kBidCostNotNumber);
        return 2;
      }
      cost = c;
      ++i;
      continue;
    }
    words.push_back(args[i]);
  }
  if (!cost) {
    write_err(kBidNeedsCost);
    return 2;
  }
  return write_note("bid", model::NoteKind::kBid, args[0], join(words, 0),
                    [&](model::Note& n) { n.cost = cost; });
}

int award(Args args) {
  if (args.empty()) {
    write_err(kMarketUsage);
    return 2;
  }
  std::optional<std::string> to;
  // Only the first --to counts and other words are ignored; a trailing --to with no agent leaves
  // to empty.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == kToFlag) {
      if (i + 1 < args.size()) to = args[i + 1];
      break;
    }
  }
  if (!to) {
    write_err(kAwardNeedsTo);
    return 2;
  }
  return write_note("award", model::NoteKind::kAward, args[0], "", [&](model::Note& n) { n.to = to; });
}

int done(Args args) {
  if (args.empty()) {
    write_err(kMarketUsage);
    return 2;
  }
  bool ok = true;
  // --fail anywhere after the id marks the task failed, and every copy of it is left out of the
  // result text.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == kFailFlag) ok = false;
  }
  const int code =
      write_note("done", model::NoteKind::kDone, args[0], join(args, 1, kFailFlag), [&](model::Note& n) { n.ok = ok; });
  if (code != 0) return code;
  // The release runs only after the note is written, and its outcome never changes the exit code.
  release_lease(args[0]);
  return 0;
}

void tasks(Args args) {
  bool all = false;
  // --all may appear anywhere; without it, tasks in the done state are hidden.
  for (const auto& w : args) all = all || w == kAllFlag;
  std::string out;
  for (const auto& t : fleet::fold_tasks(fleet::read_board())) {
    if (!all && fleet::task_state(t) == fleet::kStateDone) continue;
    out += fleet::format_task_line(t);
    out += '\n';
  }
  write_out(out.empty() ? std::string(kNoOpenTasks) : out);
}

}  // namespace quorvane::cli::work
