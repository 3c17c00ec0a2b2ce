/*
 * Implements `wait`: it parses the words, then on each pass reads and folds the whole board and
 * judges the named ids with evaluate_wait. It stops on any verdict other than running, or once the
 * optional time-out has passed. Unless --quiet is set, the last verdict is printed with its ids,
 * and wait_exit_code turns it into the exit code.
 */
#include "cli/await_task.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "cli/client_handlers.h"
#include "cli/fleet_args.h"
#include "fleet/board.h"

namespace quorvane::cli::await_task {

namespace {

constexpr auto kPassInterval = std::chrono::milliseconds(500);

// Linear search in which the first task with the id wins; null when the board has no such task.
const fleet::Task* find_task(const std::vector<fleet::Task>& tasks, const std::string& id) {
  for (const auto& t : tasks) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

// Ids separated by single spaces for the output lines; an empty list gives an empty string.
std::string join(const std::vector<std::string>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ' ';
    out += ids[i];
  }
  return out;
}

// The requested ids whose task has no outcome.
std::vector<std::string> still_running(const std::vector<fleet::Task>& tasks, const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    const fleet::Task* t = find_task(tasks, id);
    // Ids missing from the board are left out, because only a known task can be running.
    if (t && !t->outcome) out.push_back(id);
  }
  return out;
}

}  // namespace

// Each id goes into unknown, failed or done; a known task without an outcome goes into none of
// them. Example: with ids a and b, a done and b without an outcome, the verdict is kRunning
// without `any` and kDone with [a] with it.
WaitOutcome evaluate_wait(const std::vector<fleet::Task>& tasks, const std::vector<std::string>& ids, bool any) {
  std::vector<std::string> unknown, failed, done;
  for (const auto& id : ids) {
    const fleet::Task* t = find_task(tasks, id);
    if (!t) {
      unknown.push_back(id);
    } else if (t->outcome) {
      (t->outcome->ok ? done : failed).push_back(id);
    }
  }
  using K = WaitOutcome::Kind;
  // Unknown ids outrank failures and failures outrank done, so one bad id ends the wait even if
  // the others finished.
  if (!unknown.empty()) return {K::kUnknown, std::move(unknown)};
  if (!failed.empty()) return {K::kFailed, std::move(failed)};
  // With an empty id list, done.size()==ids.size() holds at once, so the verdict is kDone without
  // `any` and kRunning with it.
  if (any ? !done.empty() : done.size() == ids.size()) return {K::kDone, std::move(done)};
  return {K::kRunning, {}};
}

int wait_exit_code(WaitOutcome::Kind kind) {
  switch (kind) {
    case WaitOutcome::Kind::kDone: return 0;
    case WaitOutcome::Kind::kFailed: return 1;
    case WaitOutcome::Kind::kRunning: return 3;
    case WaitOutcome::Kind::kUnknown: return 4;
  }
  // Reached only for a value outside the enum, which is treated as running.
  return 3;
}

int run(Args args) {
  auto parsed = WaitArgs::parse_words(std::vector<std::string>(args.begin(), args.end()));
  // A parse that yields an exit code ends the command with that code.
  if (const int* code = std::get_if<int>(&parsed)) return *code;
  const WaitArgs& a = std::get<WaitArgs>(parsed);

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (a.timeout_s) {
    // Far-off limits saturate rather than wrap.
    const auto max_secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - Clock::now());
    // max_secs is the room left before the clock's largest time point, and any longer --timeout is
    // cut down to it before being added to now.
    const auto secs = std::chrono::seconds(std::min<std::uint64_t>(*a.timeout_s, static_cast<std::uint64_t>(max_secs.count())));
    deadline = Clock::now() + secs;
  }
  std::vector<fleet::Task> tasks;
  WaitOutcome outcome;
  for (;;) {
    tasks = fleet::fold_tasks(fleet::read_board());
    outcome = evaluate_wait(tasks, a.ids, a.any);
    if (outcome.kind != WaitOutcome::Kind::kRunning) break;
    if (deadline && Clock::now() >= *deadline) break;
    // Sleeping after each read keeps passes at least 500 ms apart, plus the time the board read
    // takes.
    std::this_thread::sleep_until(Clock::now() + kPassInterval);
  }
  if (!a.quiet) {
    switch (outcome.kind) {
      case WaitOutcome::Kind::kDone: write_out(fmt::format(fmt::runtime(kDoneLine), join(outcome.ids))); break;
      case WaitOutcome::Kind::kFailed: write_out(fmt::format(fmt::runtime(kFailedLine), join(outcome.ids))); break;
      case WaitOutcome::Kind::kUnknown: write_err(fmt::format(fmt::runtime(kUnknownLine), join(outcome.ids))); break;
      case WaitOutcome::Kind::kRunning:
        // The running verdict carries no ids, so the ids still running are recomputed from the
        // last board that was read.
        write_out(fmt::format(fmt::runtime(kRunningLine), join(still_running(tasks, a.ids))));
        break;
    }
  }
  return wait_exit_code(outcome.kind);
}

}  // namespace quorvane::cli::await_task
