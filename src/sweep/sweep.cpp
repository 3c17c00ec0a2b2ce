/*
 * Runs the fleet sweep on a detached background thread. start_sweep checks the preferences and
 * read-only mode, then starts a thread that runs sweep_loop with the real environment. sweep_loop
 * waits once, then repeatedly rereads the preferences, runs a pass and sleeps. Each pass
 * (sweep_once) collects backlog candidates from the source commands and an optional LCOV report,
 * lets the cooldown filter them against the board's tasks, appends announce notes and, when
 * enabled, gossips. Failures go into the returned summary instead of being thrown.
 */
#include "sweep/sweep.h"

#include <pthread.h>
#include <fmt/format.h>

#include <exception>
#include <thread>

#include "fleet/backlog.h"
#include "fleet/board.h"
#include "fleet/gossip.h"
#include "fleet/tasks.h"
#include "lib/log.h"
#include "lib/paths.h"
#include "lib/unix_time.h"
#include "model/note.h"
#include "storage/preferences.h"

namespace quorvane::sweep {

namespace {

namespace bl = fleet::backlog;

// Info and any other level besides Error and Warn are logged as info.
void log_line(lib::LogLevel level, std::string line) {
  switch (level) {
    case lib::LogLevel::Error: QV_ERROR(kLogTarget, "{}", line); break;
    case lib::LogLevel::Warn: QV_WARN(kLogTarget, "{}", line); break;
    default: QV_INFO(kLogTarget, "{}", line); break;
  }
}

// Widens to 64 bits before multiplying, so even the largest uint32 minute count cannot overflow; 5
// gives 300 seconds.
std::chrono::seconds minutes(std::uint32_t m) { return std::chrono::seconds(std::uint64_t{m} * 60); }

}  // namespace

// The production environment: preferences from the config directory, a blocking sleep on the
// calling thread, sweep_once as the pass, and log_line for output.
SweepEnv real_sweep_env() {
  return SweepEnv{[] { return storage::load_preferences(lib::config_dir()); },
                  [](std::chrono::seconds d) { std::this_thread::sleep_for(d); }, [] { return sweep_once(); },
                  log_line};
}

void start_sweep(bool read_only) {
  const model::Preferences prefs = storage::load_preferences(lib::config_dir());
  // A setting of 0 or a read-only daemon means no thread is ever created.
  if (prefs.fleet_sweep_minutes == 0 || read_only) return;
  const std::chrono::seconds interval = minutes(prefs.fleet_sweep_minutes);
  // Creating the thread can throw std::system_error; it is caught below, logged, and the start
  // line is then skipped.
  try {
    std::thread t([interval] {
      ::pthread_setname_np(::pthread_self(), kThreadName);
      try {
        sweep_loop(interval, real_sweep_env());
      } catch (...) {
        // Only the preference loading between passes can get here (out of
        // memory); the sweep ends rather than let it cross the thread.
        QV_ERROR(kLogTarget, "{}", kPanickedLine);
      }
    });
    // Detached, so nothing joins it: the thread ends only when sweep_loop returns or the catch
    // above ends it.
    t.detach();
  } catch (const std::exception& e) {
    QV_ERROR(kLogTarget, "fleet sweep: could not start: {}", e.what());
    return;
  }
  QV_INFO(kLogTarget, "fleet sweep: every {} min", prefs.fleet_sweep_minutes);
}

void sweep_loop(std::chrono::seconds interval, const SweepEnv& env) {
  // The first wait is capped: a 30-minute interval gives a first pass after 120 s, and a 1-minute
  // interval after 60 s.
  env.sleep(std::min(interval, kFirstWaitCap));
  for (;;) {
    // Rereading before every pass lets a changed setting take effect at the next tick; 0 ends the
    // loop and so the thread.
    const std::uint32_t m = env.load().fleet_sweep_minutes;
    if (m == 0) {
      env.log(lib::LogLevel::Info, std::string(kDisabledLine));
      return;
    }
    // The interval argument only sets the first wait; each later sleep uses the minutes read just
    // before the pass.
    interval = minutes(m);
    try {
      const SweepSummary s = env.pass();
      // A quiet pass, where nothing is announced and nothing fails, logs nothing; successful
      // gossip alone does not produce a line.
      if (s.announced > 0 || !s.errors.empty() || !s.gossip_errors.empty()) {
        env.log(lib::LogLevel::Info, fmt::format(fmt::runtime(kSummaryLine), gossip_summary(s)));
      }
    } catch (...) {
      // A throwing pass is logged, and the loop still sleeps and goes on; a throw from load or
      // sleep is not caught here.
      env.log(lib::LogLevel::Error, std::string(kPanickedLine));
    }
    env.sleep(interval);
  }
}

SweepSummary sweep_once() {
  const model::Preferences prefs = storage::load_preferences(lib::config_dir());
  SweepSummary summary;
  std::vector<bl::BacklogCandidate> candidates;
  // A failing source adds its message and is skipped; the other sources still contribute.
  for (const std::string& command : prefs.fleet_sweep_sources) {
    auto got = bl::backlog_run_source(command);
    if (!got.ok()) {
      summary.errors.push_back(got.error().message);
      continue;
    }
    candidates.insert(candidates.end(), got->begin(), got->end());
  }
  // Used only when set and non-empty; an unreadable file, or one without records, adds one error
  // and no candidates.
  if (prefs.fleet_sweep_lcov && !prefs.fleet_sweep_lcov->empty()) {
    const std::string& path = *prefs.fleet_sweep_lcov;
    auto text = bl::read_text_file(path);
    if (!text.ok()) {
      summary.errors.push_back(path + ": " + text.error().message);
    } else if (const auto files = bl::parse_lcov(text.value()); files.empty()) {
      summary.errors.push_back(fmt::format(fmt::runtime(kNoLcovRecords), path));
    } else {
      bl::LcovOptions o;
      // Only the root comes from the preferences; the thresholds are fixed constants.
      if (prefs.fleet_sweep_root) o.root = std::filesystem::path(*prefs.fleet_sweep_root);
      o.target = kLcovTarget;
      o.min_lines = kLcovMinLines;
      o.limit = kLcovLimit;
      o.audit_largest = kLcovAuditLargest;
      const auto more = bl::backlog_lcov_candidates(files, o);
      candidates.insert(candidates.end(), more.begin(), more.end());
    }
  }
  // The board is read only when there is something to filter.
  if (!candidates.empty()) {
    const std::vector<fleet::Task> tasks = fleet::fold_tasks(fleet::read_board());
    // A cooldown of 0 is raised to 1 day, so the window is never zero.
    const std::uint64_t days = std::max<std::uint32_t>(prefs.fleet_sweep_cooldown_days, 1);
    for (const auto& c : bl::backlog_cooldown_filter(candidates, tasks, lib::unix_seconds_now(), days * bl::kSecondsPerDay)) {
      model::Note note = model::make_note(model::NoteKind::kAnnounce, std::string(kFromSweep), c.title);
      note.task = c.id;
      // Only successful appends are counted in announced; each failure adds its message.
      auto written = fleet::append_note(std::move(note));
      if (written.ok()) {
        ++summary.announced;
      } else {
        summary.errors.push_back(written.error().message);
      }
    }
  }
  if (prefs.fleet_sweep_gossip) {
    for (const auto& r : fleet::gossip::gossip_all()) {
      if (r.error) {
        // Each failed peer is recorded as "label: error"; the others are counted as gossiped.
        summary.gossip_errors.push_back(r.label + ": " + *r.error);
      } else {
        ++summary.gossiped;
      }
    }
  }
  return summary;
}

std::string gossip_summary(const SweepSummary& s) {
  // For example, 2 announced, 0 gossiped and one source error "x" give "announced 2, error: x";
  // source errors come before gossip errors.
  std::string out = fmt::format("announced {}", s.announced);
  if (s.gossiped > 0) out += fmt::format(", gossiped {} peer(s)", s.gossiped);
  for (const auto& e : s.errors) out += ", error: " + e;
  for (const auto& e : s.gossip_errors) out += ", error: " + e;
  return out;
}

}  // namespace quorvane::sweep
