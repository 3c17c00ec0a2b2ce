/*
 * Prunes the local blackboard. It reads the board, derives a cutoff from the current time and the
 * older-than days, and splits the entries with prune_select. A task's entries go only when
 * fold_tasks gives the task an outcome and the task is past the cutoff, or all_done is set. A dry
 * run reports what would go, using an unlocked read. A real run takes the board lock, reads and
 * selects again, and rewrites the board with only the kept entries.
 */
#include "cli/cmd_prune.h"

#include <chrono>
#include <set>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "cli/client_handlers.h"
#include "fleet/board.h"
#include "fleet/board_lock.h"
#include "fleet/tasks.h"
#include "lib/debug_quote.h"
#include "lib/unix_time.h"

namespace quorvane::cli::prune {

namespace {

// The distinct task values of the dropped entries, in byte order.
std::set<std::string> dropped_tasks(const std::vector<model::Note>& dropped) {
  std::set<std::string> out;
  for (const auto& n : dropped) {
    if (n.task) out.insert(*n.task);
  }
  return out;
}

}  // namespace

std::variant<PruneArgs, int> parse_prune_args(Args args) {
  return PruneArgs::parse_words(std::vector<std::string>(args.begin(), args.end()));
}

std::uint64_t prune_cutoff(std::uint64_t now, std::uint64_t older_than_days) {
  // Testing against now / 86400 first keeps the product from overflowing, since any days up to
  // that quotient give at most now. Example: now 1000000 with days 10 gives 1000000 - 864000 =
  // 136000; days 12 exceeds the quotient 11 and gives 0.
  if (older_than_days > now / kSecondsPerDay) return 0;
  const std::uint64_t back = older_than_days * kSecondsPerDay;
  return back > now ? 0 : now - back;
}

Selection prune_select(const std::vector<model::Note>& entries, std::uint64_t cutoff, const PruneArgs& args) {
  std::unordered_set<std::string> finished;
  for (const fleet::Task& t : fleet::fold_tasks(entries)) {
    // A task counts as finished only with an outcome; its last timestamp must also be at or before
    // the cutoff unless all_done is set.
    if (t.outcome && (args.all_done || t.last_ts <= cutoff)) finished.insert(t.id);
  }
  Selection s;
  for (const auto& n : entries) {
    bool drop = false;
    // Plain notes go only with notes set and a timestamp at or before the cutoff; any other entry
    // goes only when it names a non-empty finished task.
    if (n.kind == model::NoteKind::kNote) {
      drop = args.notes && n.ts <= cutoff;
    } else {
      drop = n.task && !n.task->empty() && finished.contains(*n.task);
    }
    (drop ? s.dropped : s.kept).push_back(n);
  }
  return s;
}

int run(Args args) {
  auto parsed = parse_prune_args(args);
  // A parser exit code (help or a usage fault) is returned as is, with no board read.
  if (const int* code = std::get_if<int>(&parsed)) return *code;
  const PruneArgs& a = std::get<PruneArgs>(parsed);

  std::vector<model::Note> entries = fleet::read_board();
  if (entries.empty()) {
    write_out(kEmptyBoard);
    return 0;
  }
  const std::uint64_t cutoff = prune_cutoff(lib::unix_seconds_now(), a.older_than_days);
  Selection s = prune_select(entries, cutoff, a);
  if (s.dropped.empty()) {
    write_out(fmt::format(fmt::runtime(kNothingToPrune), entries.size()));
    return 0;
  }
  if (a.dry_run) {
    const auto tasks = dropped_tasks(s.dropped);
    std::string out = fmt::format(fmt::runtime(kWouldDrop), s.dropped.size(), entries.size(), tasks.size());
    for (const auto& t : tasks) out += fmt::format(fmt::runtime(kWouldDropTask), lib::escape_controls(t));
    write_out(out);
    return 0;
  }
  // Something goes: hold the board lock from a fresh read to the rename, so
  // nothing appended meanwhile is lost.
  fleet::BoardLock lock(fleet::blackboard_path());
  // The first read may be stale by now, so what is dropped is decided again under the lock with
  // the same cutoff.
  entries = fleet::read_board();
  s = prune_select(entries, cutoff, a);
  if (s.dropped.empty()) {
    write_out(fmt::format(fmt::runtime(kNothingToPrune), entries.size()));
    return 0;
  }
  const auto tasks = dropped_tasks(s.dropped);
  // On a failed rewrite the command exits 1 and prints nothing about pruning.
  if (lib::Status st = fleet::rewrite_board(s.kept); !st) {
    write_err_line(kErrorPrefix, st.error().message);
    return 1;
  }
  write_out(fmt::format(fmt::runtime(kPruned), s.dropped.size(), entries.size(), tasks.size(), s.kept.size()));
  write_out(kGossipNote);
  return 0;
}

}  // namespace quorvane::cli::prune
