/*
 * Rate-limits repeated log lines by kind, using a table of windows behind one mutex. note logs the
 * first line of a kind and counts the rest; take_due turns ended windows into count lines and
 * drops them. flush and the background flusher thread emit those lines only after the lock is
 * released. warn_repeated wraps a single process-wide instance, joining target to kind and to line
 * with a separator byte.
 */
#include "lib/log_repeats.h"

#include <fmt/format.h>

#include <utility>

#include "lib/log.h"

namespace quorvane::lib {

std::string repeat_count_line(std::string_view line, std::uint64_t count, std::chrono::seconds interval) {
  return fmt::format("{} ({} like this in the last {} s)", line, count, interval.count());
}

RepeatLog::RepeatLog(std::chrono::seconds interval, Emit emit) : interval_(interval), emit_(std::move(emit)) {}

RepeatLog::~RepeatLog() {
  {
    // stopping_ is set under the lock so the flusher cannot miss it between its check and its
    // wait.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RepeatLog::take_due(Clock::time_point now, std::vector<std::string>& due) {
  for (auto it = windows_.begin(); it != windows_.end();) {
    // A window ending with nothing counted is dropped silently, so the next note of its kind is
    // logged at once again.
    if (it->second.ends > now) {
      ++it;
      continue;
    }
    if (it->second.counted > 0) due.push_back(repeat_count_line(it->second.last, it->second.counted, interval_));
    it = windows_.erase(it);
  }
}

void RepeatLog::note(std::string_view kind, std::string line, Clock::time_point now) {
  std::vector<std::string> due;
  bool first_counted = false;
  {
    std::lock_guard lock(mutex_);
    take_due(now, due);
    auto it = windows_.find(kind);
    if (it == windows_.end()) {
      // A new window starts here and its line goes out now. With 10 s, notes at 0, 3 and 7 s give
      // one line at once and, at 10 s, the 7 s line with count 2.
      windows_.emplace(std::string(kind), Window{now + interval_, 0, {}});
      due.push_back(std::move(line));
    } else {
      first_counted = it->second.counted == 0;
      ++it->second.counted;
      it->second.last = std::move(line);
    }
  }
  // Only a window's first count can give the flusher an earlier deadline, so later counts skip the
  // wake-up.
  if (first_counted) wake_.notify_all();
  for (const auto& l : due) emit_(l);
}

void RepeatLog::flush(Clock::time_point now) {
  std::vector<std::string> due;
  {
    std::lock_guard lock(mutex_);
    take_due(now, due);
  }
  for (const auto& l : due) emit_(l);
}

void RepeatLog::flush_in_background() {
  std::lock_guard lock(mutex_);
  if (background_) return;
  background_ = true;
  thread_ = std::thread([this] { flusher(); });
}

void RepeatLog::flusher() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Sleeps until the earliest interval with something counted ends.
    Clock::time_point next = Clock::time_point::max();
    for (const auto& [kind, w] : windows_) {
      if (w.counted > 0 && w.ends < next) next = w.ends;
    }
    if (next == Clock::time_point::max()) {
      wake_.wait(lock);
      continue;
    }
    // Early or spurious wake-ups loop back and recompute the deadline, which note may have moved
    // earlier.
    if (Clock::now() < next) {
      wake_.wait_until(lock, next);
      continue;
    }
    std::vector<std::string> due;
    take_due(Clock::now(), due);
    // Emitting without the lock lets note run meanwhile, so emit_ never runs with the mutex held.
    lock.unlock();
    for (const auto& l : due) emit_(l);
    lock.lock();
  }
}

namespace {

// Joins a record's target to its kind and to its line; the target is taken
// back from the front of each line the log emits.
constexpr char kTargetEnd = '\x1f';

}  // namespace

void warn_repeated(std::string_view target, std::string_view kind, std::string line) {
  // Lives for the whole process: its flusher thread may log at any time.
  static RepeatLog* const repeats = [] {
    auto* log = new RepeatLog(kRepeatLogInterval, [](std::string_view l) {
      const std::size_t end = l.find(kTargetEnd);
      if (end == std::string_view::npos) return;
      log_fmt(LogLevel::Warn, l.substr(0, end), "{}", l.substr(end + 1));
    });
    log->flush_in_background();
    return log;
  }();
  std::string key;
  key.reserve(target.size() + 1 + kind.size());
  key.append(target).push_back(kTargetEnd);
  key.append(kind);
  std::string record;
  record.reserve(target.size() + 1 + line.size());
  record.append(target).push_back(kTargetEnd);
  record.append(line);
  repeats->note(key, std::move(record));
}

}  // namespace quorvane::lib
