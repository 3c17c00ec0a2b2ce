// Logging of refusals that outside traffic can repeat at will: the first of
// a kind is logged at once, later ones within the interval are only counted,
// and when the interval has passed one line gives the last of them with the
// count. A flood of refused requests therefore cannot push every other
// record out of the log ring.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvane::lib {

inline constexpr std::chrono::seconds kRepeatLogInterval{10};

// "{line} ({count} like this in the last {seconds} s)"
std::string repeat_count_line(std::string_view line, std::uint64_t count, std::chrono::seconds interval);

class RepeatLog {
 public:
  using Clock = std::chrono::steady_clock;
  // Receives each line to log; never called with the log's lock held.
  using Emit = std::function<void(std::string_view line)>;

  RepeatLog(std::chrono::seconds interval, Emit emit);
  ~RepeatLog();
  RepeatLog(const RepeatLog&) = delete;
  RepeatLog& operator=(const RepeatLog&) = delete;

  // One refusal. `kind` groups the refusals counted together and comes from
  // a fixed set the caller chooses (never outside text, so the table stays
  // small); `line` is the record as it would be logged on its own.
  void note(std::string_view kind, std::string line, Clock::time_point now = Clock::now());

  // Logs the count line of every kind whose interval has ended with
  // refusals counted, and forgets the kinds whose interval has ended.
  void flush(Clock::time_point now = Clock::now());

  // From now on a thread of this log flushes each interval when it ends, so
  // the count of the last interval of a flood is logged too.
  void flush_in_background();

 private:
  struct Window {
    Clock::time_point ends;
    std::uint64_t counted = 0;
    std::string last;
  };
  // Takes the lines due at `now` out of the table (lock held).
  void take_due(Clock::time_point now, std::vector<std::string>& due);
  void flusher();

  const std::chrono::seconds interval_;
  const Emit emit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, Window, std::less<>> windows_;
  bool background_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// The process's log of repeated refusals: `line` is logged at warning level
// under `target`, the first of `kind` at once, and later ones of the same
// target and kind once per kRepeatLogInterval with their count. `target` and
// `kind` come from fixed sets (never outside text). Safe from any thread.
void warn_repeated(std::string_view target, std::string_view kind, std::string line);

}  // namespace quorvane::lib
