#include "headless/event_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <thread>

#include "headless/tab_spawn.h"
#include "lib/reaper_reports.h"
#include "term/processor.h"

namespace quorvane::headless {
namespace {

// How often the child is checked when no process descriptor is available.
constexpr int kChildPollMs = 250;
// Full reads between two looks at the channel.
constexpr int kReadsPerWake = 8;
constexpr std::string_view kStoreFailedFormat =
    "PTY reader (child {}): output store failed, viewers see no further output: {}";
constexpr std::string_view kReaderStoppedFormat = "PTY reader (child {}) stopped: {}";

void wake(int fd) {
  const std::uint64_t one = 1;
  ssize_t ignored = ::write(fd, &one, sizeof one);
  (void)ignored;
}

void drain_wake(int fd) {
  std::uint64_t v;
  ssize_t ignored = ::read(fd, &v, sizeof v);
  (void)ignored;
}

// The read buffer: its full size is reserved, but a page costs memory only
// once a read has written into it. Reads from a terminal return a few KiB at
// a time, so an idle tab holds a page or two of it, not the whole buffer.
class ReadBuffer {
 public:
  explicit ReadBuffer(std::size_t size) : size_(size) {
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      fallback_.resize(size_);
      data_ = fallback_.data();
    } else {
      data_ = static_cast<std::uint8_t*>(p);
      mapped_ = true;
    }
  }
  ~ReadBuffer() {
    if (mapped_) ::munmap(data_, size_);
  }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  std::uint8_t* data() { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_;
  std::uint8_t* data_ = nullptr;
  bool mapped_ = false;
  std::vector<std::uint8_t> fallback_;
};

class LoopRunner {
 public:
  LoopRunner(std::shared_ptr<LoopChannel> ch, EventLoopParts parts)
      : ch_(std::move(ch)), p_(std::move(parts)), buf_(kPtyReadBuffer) {}

  void run() {
    const int fd = p_.pty_master.get();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    // The loop also ends when the program itself exits, even while a
    // process it left behind still holds the terminal open. The reaper
    // reports it; without a reaper a process descriptor tells when, and
    // without one the child is polled.
    const bool below_reaper = static_cast<bool>(p_.reaper_reports);
    lib::UniqueFd pidfd;
    if (!below_reaper && p_.child_pid > 0) pidfd = lib::open_pidfd(p_.child_pid);
    const int end_fd = below_reaper ? p_.reaper_reports.get() : pidfd.get();
    bool reaped = false;
    bool running = true;
    while (running) {
      pollfd fds[3] = {{fd, static_cast<short>(POLLIN | (pending_.empty() ? 0 : POLLOUT)), 0},
                       {ch_->wake_fd(), POLLIN, 0},
                       {end_fd, POLLIN, 0}};
      const int timeout = end_fd >= 0 || p_.child_pid <= 0 ? -1 : kChildPollMs;
      const int n = ::poll(fds, end_fd >= 0 ? 3 : 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents & POLLIN) {
        drain_wake(ch_->wake_fd());
        running = apply_messages();
      }
      if (!running) break;
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) running = read_available();
      if (running && !pending_.empty()) running = write_pending();
      if (running && below_reaper) {
        if ((fds[2].revents & (POLLIN | POLLHUP | POLLERR)) && program_ended()) {
          reaped = true;
          (void)read_available();  // what it wrote last still reaches store and screen
          running = false;
        }
      } else if (running && p_.child_pid > 0 && (!pidfd || (fds[2].revents & POLLIN))) {
        if (lib::wait_child(p_.child_pid, true)) {
          reaped = true;
          (void)read_available();  // what it wrote last still reaches store and screen
          running = false;
        }
      }
    }
    ch_->close();
    p_.pty_master.reset();  // the program's session gets its hang-up
    if (!below_reaper && p_.child_pid > 0 && !reaped) lib::wait_child(p_.child_pid, false);
  }

 private:
  // Takes one report of the reaper (or of the program's stage, handed on);
  // true once the program has ended (its wait status reported) or the
  // reaper is gone (its pipe has ended).
  bool program_ended() {
    lib::ReaperReport r{};
    const ssize_t n = ::read(p_.reaper_reports.get(), &r, sizeof r);
    if (n == static_cast<ssize_t>(sizeof r)) {
      if (r.event == lib::ReaperEvent::exited) return true;
      if (p_.on_stage_word) {
        try {
          p_.on_stage_word(r);
        } catch (...) {
          // Out of memory for a log line: the program's output goes on.
        }
      }
      return false;
    }
    return !(n < 0 && (errno == EINTR || errno == EAGAIN));
  }

  bool apply_messages() {
    for (LoopMessage& m : ch_->take_all()) {
      switch (m.kind) {
        case LoopMessage::Kind::Input:
          if (!m.bytes.empty()) pending_.push_back(std::move(m.bytes));
          break;
        case LoopMessage::Kind::Resize:
          // Only the window size: the grid is resized by the caller, under
          // the terminal's lock, before it sends this.
          (void)lib::set_winsize(p_.pty_master.get(), m.size);
          break;
        case LoopMessage::Kind::Shutdown:
          return false;
      }
    }
    if (!pending_.empty()) return write_pending();
    return true;
  }

  // Reads until the terminal has nothing more, or a few full buffers so the
  // channel is not starved by a program that never stops writing; false
  // when the program's side is gone.
  bool read_available() {
    for (int round = 0; round < kReadsPerWake; ++round) {
      const ssize_t n = ::read(p_.pty_master.get(), buf_.data(), buf_.size());
      if (n > 0) {
        on_chunk(std::span<const std::uint8_t>(buf_.data(), static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;  // 0 or EIO: every holder of the program's side has closed it
    }
    return true;
  }

  void on_chunk(std::span<const std::uint8_t> chunk) {
    if (p_.trace_enabled && p_.trace_enabled() && p_.log) {
      p_.log(LogLevel::Trace, kInputLagTarget, pty_read_trace_message(chunk));
    }
    // The store first, then the screen.
    try {
      p_.ring->with([&](pty_ring::PtyRing& r) {
        if (r.takes_from(p_.ring_writer)) r.push(chunk);
      });
    } catch (const std::exception& e) {
      store_failed(e.what());
    } catch (...) {
      store_failed("unknown error");
    }
    p_.terminal->with([&](term::Terminal& t) { processor_.advance(t, chunk); });
  }

  // The store is now unusable; its viewers end, the screen goes on. Logged
  // once: every later chunk fails the same way.
  void store_failed(std::string_view cause) {
    if (store_failure_logged_) return;
    store_failure_logged_ = true;
    if (p_.log) p_.log(LogLevel::Error, kLogTarget, fmt::format(fmt::runtime(kStoreFailedFormat), p_.child_pid, cause));
  }

  bool write_pending() {
    while (!pending_.empty()) {
      std::vector<std::uint8_t>& front = pending_.front();
      const ssize_t n = ::write(p_.pty_master.get(), front.data() + written_, front.size() - written_);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        return false;
      }
      written_ += static_cast<std::size_t>(n);
      ch_->queued_input()->fetch_sub(static_cast<std::uint64_t>(n));
      if (written_ == front.size()) {
        pending_.pop_front();
        written_ = 0;
      }
    }
    return true;
  }

  std::shared_ptr<LoopChannel> ch_;
  EventLoopParts p_;
  ReadBuffer buf_;
  term::Processor processor_;
  std::deque<std::vector<std::uint8_t>> pending_;
  std::size_t written_ = 0;
  bool store_failure_logged_ = false;
};

}  // namespace

lib::Status LoopChannel::push(LoopMessage msg) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return lib::make_error("event loop has ended");
    if (msg.kind == LoopMessage::Kind::Input) queued_input_->fetch_add(msg.bytes.size());
    queue_.push_back(std::move(msg));
  }
  wake(wake_fd_.get());
  return lib::Status::Ok();
}

std::deque<LoopMessage> LoopChannel::take_all() {
  std::lock_guard<std::mutex> g(mu_);
  std::deque<LoopMessage> out;
  out.swap(queue_);
  return out;
}

void LoopChannel::close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    queue_.clear();
    queued_input_->store(0);
  }
  closed_cv_.notify_all();
}

void LoopChannel::mark_running() {
  std::lock_guard<std::mutex> g(mu_);
  running_ = true;
}

bool LoopChannel::wait_ended(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> g(mu_);
  return closed_cv_.wait_for(g, timeout, [&] { return closed_ || !running_; });
}

bool LoopChannel::closed() const {
  std::lock_guard<std::mutex> g(mu_);
  return closed_;
}

lib::Status EventLoopSender::send_input(std::vector<std::uint8_t> bytes) const {
  if (!ch_) return lib::make_error("no event loop");
  LoopMessage m;
  m.kind = LoopMessage::Kind::Input;
  m.bytes = std::move(bytes);
  return ch_->push(std::move(m));
}

lib::Status EventLoopSender::resize(std::uint16_t rows, std::uint16_t cols) const {
  if (!ch_) return lib::make_error("no event loop");
  LoopMessage m;
  m.kind = LoopMessage::Kind::Resize;
  m.size = lib::WinSize{rows, cols, static_cast<std::uint16_t>(cols * kCellWidthPx),
                        static_cast<std::uint16_t>(rows * kCellHeightPx)};
  return ch_->push(std::move(m));
}

lib::Status EventLoopSender::shutdown() const {
  if (!ch_) return lib::make_error("no event loop");
  LoopMessage m;
  m.kind = LoopMessage::Kind::Shutdown;
  return ch_->push(std::move(m));
}

lib::Result<PreparedLoop> prepare_event_loop() {
  lib::UniqueFd efd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!efd) return lib::make_error(std::string("event loop poller: ") + std::strerror(errno));
  auto ch = std::make_shared<LoopChannel>(std::move(efd));
  return PreparedLoop{EventLoopSender(ch), ch};
}

lib::Status run_event_loop_thread(std::shared_ptr<LoopChannel> channel, EventLoopParts parts) {
  // What the loop holds is made here, on the caller's thread: the reader of
  // an idle tab then allocates nothing itself, so the allocator never sets
  // up per-thread memory for it; that comes only with output to handle.
  const LogSink log = parts.log;
  const pid_t child = parts.child_pid;
  std::shared_ptr<const tab_reaper::RunningReaper> reaper = parts.reaper_reports ? parts.reaper : nullptr;
  std::function<void()> first = std::move(parts.before_first_read);
  std::unique_ptr<LoopRunner> runner;
  try {
    runner = std::make_unique<LoopRunner>(channel, std::move(parts));
  } catch (const std::exception& e) {
    return lib::make_error(std::string("PTY reader: ") + e.what());
  }
  channel->mark_running();
  try {
    std::thread t([ch = std::move(channel), runner = std::move(runner), log, child, reaper = std::move(reaper),
                   first = std::move(first)]() mutable {
      ::pthread_setname_np(::pthread_self(), kPtyReaderThreadName);
      auto stopped = [&](std::string_view cause) {
        if (log) log(LogLevel::Error, kLogTarget, fmt::format(fmt::runtime(kReaderStoppedFormat), child, cause));
        ch->close();
      };
      if (first) {
        try {
          first();
        } catch (...) {
          // Out of memory while preparing the store: the tab goes on without.
        }
        first = nullptr;
      }
      try {
        runner->run();
      } catch (const std::exception& e) {
        stopped(e.what());
      } catch (...) {
        stopped("unknown error");
      }
      // The reaper ends once nothing is left below it, which may be long
      // after the program (a server it left running): the terminal, the
      // store and the read buffer are let go first.
      runner.reset();
      if (!reaper || reaper->pid <= 0) return;
      const auto status = lib::wait_child(reaper->pid, false);
      if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) reaper->ended_clean.store(true);
    });
    t.detach();
  } catch (const std::exception& e) {
    return lib::make_error(std::string("PTY reader thread: ") + e.what());
  }
  return lib::Status::Ok();
}

std::string pty_read_trace_message(std::span<const std::uint8_t> bytes) {
  return fmt::format(fmt::runtime(kPtyReadTraceFormat), bytes.size());
}

}  // namespace quorvane::headless
