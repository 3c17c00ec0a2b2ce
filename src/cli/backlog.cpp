/*
 * Runs the backlog command. It gathers candidates from the --from commands, the --from-file files
 * and an optional LCOV file. It then drops those already on the board or still cooling down, and
 * prints or announces what is left. A failing source is reported and turns the exit code to 1
 * without stopping the other sources; only a failed announce stops at once.
 */
#include "cli/backlog.h"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

#include "cli/client_handlers.h"
#include "cli/gossip_args.h"
#include "fleet/board.h"
#include "lib/unix_time.h"
#include "model/note.h"

namespace quorvane::cli::backlog {

int run(Args args) {
  auto parsed = BacklogCli::parse_words(std::vector<std::string>(args.begin(), args.end()));
  if (const int* code = std::get_if<int>(&parsed)) return *code;
  const BacklogCli& cli = std::get<BacklogCli>(parsed);
  // With no source of any kind there is nothing to do, and exit 2 marks the usage error.
  if (cli.sources.empty() && cli.files.empty() && !cli.lcov) {
    write_err(kNothingToRead);
    return 2;
  }
  bool failed = false;
  std::vector<BacklogCandidate> candidates;
  // Moves each source's candidates to the end, so the order is commands, then files, then LCOV.
  auto append = [&](std::vector<BacklogCandidate> more) {
    candidates.insert(candidates.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  };
  for (const std::string& command : cli.sources) {
    auto got = backlog_run_source(command);
    if (!got.ok()) {
      write_err(fmt::format(fmt::runtime(kSourceFailed), got.error().message));
      failed = true;
    } else {
      append(std::move(got).value());
    }
  }
  for (const std::string& file : cli.files) {
    auto text = read_text_file(file);
    if (!text.ok()) {
      write_err(fmt::format(fmt::runtime(kFileFailed), file, text.error().message));
      failed = true;
    } else {
      append(backlog_parse_lines(text.value()));
    }
  }
  if (cli.lcov) {
    auto text = read_text_file(*cli.lcov);
    if (!text.ok()) {
      write_err(fmt::format(fmt::runtime(kFileFailed), *cli.lcov, text.error().message) +
                fmt::format(fmt::runtime(kLcovHint), *cli.lcov));
      failed = true;
    } else if (const std::vector<LcovFile> files = parse_lcov(text.value()); files.empty()) {
      write_err(fmt::format(fmt::runtime(kNoRecords), *cli.lcov));
      failed = true;
    } else {
      // The LCOV selection is steered by the root, target, limit, audit and minimum-lines options,
      // passed through in one struct.
      append(backlog_lcov_candidates(files, LcovOptions{cli.root, cli.target, cli.limit, cli.audit_largest,
                                                        cli.min_lines}));
    }
  }
  // Used for every later successful exit, so a partly failed read still exits 1 even when the
  // announcements succeed.
  const int done_code = failed ? 1 : 0;
  if (candidates.empty()) {
    write_err(kNoCandidates);
    return done_code;
  }
  const std::vector<fleet::Task> tasks = fleet::fold_tasks(fleet::read_board());
  // Converts days to seconds; a day count whose product would pass UINT64_MAX is clamped to
  // UINT64_MAX instead of wrapping.
  const std::uint64_t cooldown =
      cli.cooldown > UINT64_MAX / kSecondsPerDay ? UINT64_MAX : cli.cooldown * kSecondsPerDay;
  const std::vector<BacklogCandidate> left = backlog_cooldown_filter(candidates, tasks, lib::unix_seconds_now(), cooldown);
  if (left.empty()) {
    write_out(kNothingToAnnounce);
    return done_code;
  }
  // A dry run lists id and title per candidate and writes nothing to the board.
  if (cli.dry_run) {
    std::string out;
    for (const BacklogCandidate& c : left) out += fmt::format(fmt::runtime(kWouldAnnounce), c.id, c.title);
    write_out(out);
    return done_code;
  }
  for (const BacklogCandidate& c : left) {
    // Each announce note carries the candidate id as its task. A failed write returns 1 at once,
    // and the notes written before it stay on the board.
    model::Note note = model::make_note(model::NoteKind::kAnnounce, std::string(kFromBacklog), c.title);
    note.task = c.id;
    auto written = fleet::append_note(std::move(note));
    if (!written.ok()) {
      write_err(fmt::format(fmt::runtime(kAnnounceFailed), written.error().message));
      return 1;
    }
    write_out(fmt::format(fmt::runtime(kAnnounced), c.id));
  }
  return done_code;
}

}  // namespace quorvane::cli::backlog
