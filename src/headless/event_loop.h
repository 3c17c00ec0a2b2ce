// A tab's terminal event loop: the "PTY reader" thread that reads the
// program's output (1 MiB at a time) into the tab's output store and then
// into its terminal, and writes input, applies resizes and stops on the
// messages of its channel. Every chunk reaches the store before the grid,
// so a viewer reading the store never misses bytes the screen shows.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "headless/log_sink.h"
#include "lib/log.h"
#include "lib/process.h"
#include "lib/reaper_reports.h"
#include "lib/result.h"
#include "lib/unique_fd.h"
#include "pty_ring/pty_ring.h"
#include "tab_reaper/running_reaper.h"
#include "term/shared_terminal.h"

namespace quorvane::headless {

inline constexpr std::size_t kPtyReadBuffer = 1 << 20;
inline constexpr char kPtyReaderThreadName[] = "PTY reader";
inline constexpr std::string_view kInputLagTarget = lib::kInputLagLogTarget;

struct LoopMessage {
  enum class Kind { Input, Resize, Shutdown };
  Kind kind = Kind::Input;
  std::vector<std::uint8_t> bytes;  // Input
  lib::WinSize size;                // Resize
};

// The loop's inbox: messages in order, and a wake-up for the loop's poller.
class LoopChannel {
 public:
  explicit LoopChannel(lib::UniqueFd wake_fd) : wake_fd_(std::move(wake_fd)) {}

  // Input bytes taken in and not yet written to the program (waiting in the
  // channel or in the loop); 0 once the loop has ended.
  const pty_ring::SharedCounter& queued_input() const { return queued_input_; }

  // Fails once the loop has ended.
  lib::Status push(LoopMessage msg);
  std::deque<LoopMessage> take_all();
  void close();
  bool closed() const;
  // Marks the loop as running on its thread (run_event_loop_thread).
  void mark_running();
  // Waits until the loop has ended, at most `timeout`; whether it has (or
  // never ran).
  bool wait_ended(std::chrono::milliseconds timeout) const;
  int wake_fd() const { return wake_fd_.get(); }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable closed_cv_;
  std::deque<LoopMessage> queue_;
  bool closed_ = false;
  bool running_ = false;
  lib::UniqueFd wake_fd_;
  pty_ring::SharedCounter queued_input_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// The sending side of a loop's channel; cheap to copy, safe from any thread.
class EventLoopSender {
 public:
  EventLoopSender() = default;
  explicit EventLoopSender(std::shared_ptr<LoopChannel> ch) : ch_(std::move(ch)) {}

  lib::Status send_input(std::vector<std::uint8_t> bytes) const;
  // Sets the terminal's window size: rows and columns, and cols x 9 by
  // rows x 18 pixels. The grid itself is the caller's to resize.
  lib::Status resize(std::uint16_t rows, std::uint16_t cols) const;
  lib::Status shutdown() const;
  // True once the loop has ended (program gone, or shut down).
  bool ended() const { return !ch_ || ch_->closed(); }
  // Waits until the loop has ended (its reader has drained what the ended
  // program printed last), at most `timeout`; whether it has (or never ran).
  bool wait_ended(std::chrono::milliseconds timeout) const { return !ch_ || ch_->wait_ended(timeout); }
  // The channel's count of input not yet written; none without a loop.
  pty_ring::SharedCounter queued_input() const { return ch_ ? ch_->queued_input() : nullptr; }

 private:
  std::shared_ptr<LoopChannel> ch_;
};

struct EventLoopParts {
  lib::UniqueFd pty_master;
  // The program. Without a reaper it is this process's child, which the
  // loop watches and reaps.
  pid_t child_pid = -1;
  // With a reaper (lib::spawn_below_reaper): the program's end comes as the
  // reaper's report, and once the loop has ended its thread waits for the
  // reaper, which ends when nothing is left below it.
  std::shared_ptr<const tab_reaper::RunningReaper> reaper;
  lib::UniqueFd reaper_reports;
  // Told, on the loop's thread, each report of the program's stage (its
  // word on the folder, a program it could not load) that comes on the
  // reaper's pipe before the program's end; none: they are skipped.
  std::function<void(const lib::ReaperReport&)> on_stage_word;
  std::shared_ptr<term::SharedTerminal> terminal;
  pty_ring::PtyRingHandle ring;
  // The reader this loop is in the store (PtyRing::claim_writer).
  std::uint64_t ring_writer = 0;
  LogSink log;
  // Tested before any trace record is built; none: trace off.
  std::function<bool()> trace_enabled;
  // Run on the loop's thread before it reads anything (may wait); none:
  // nothing.
  std::function<void()> before_first_read;
};

// Makes the loop's poller and channel; fails when they cannot be made.
// The loop starts running only with run_event_loop_thread().
struct PreparedLoop {
  EventLoopSender sender;
  std::shared_ptr<LoopChannel> channel;
};
lib::Result<PreparedLoop> prepare_event_loop();

// Starts the detached "PTY reader" thread running the loop. When the loop
// ends it closes the terminal's master side and reaps the program (or, with
// a reaper, releases what the loop held and waits for the reaper).
lib::Status run_event_loop_thread(std::shared_ptr<LoopChannel> channel, EventLoopParts parts);

// The trace record of one read. It gives the byte count only: what a tab
// prints can hold secrets (its own API token among them).
inline constexpr std::string_view kPtyReadTraceFormat = "T2 pty_read bytes={}";
std::string pty_read_trace_message(std::span<const std::uint8_t> bytes);

}  // namespace quorvane::headless
