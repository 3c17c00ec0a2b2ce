#include "lib/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "lib/debug_quote.h"
#include "lib/file_io.h"
#include "lib/paths.h"
#include "lib/text.h"
#include "lib/unix_time.h"
#include "lib/utf8.h"

namespace quorvane::lib {
namespace fs = std::filesystem;

namespace {

// The installed logger (never destroyed) and the facade's maximum level;
// both constant-initialised.
constinit std::atomic<DaemonLogger*> g_logger{nullptr};
constinit std::atomic<int> g_max_level{static_cast<int>(LogLevel::Off)};

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Off: break;
  }
  return "OFF";
}

void write_stderr(std::string_view line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void warn_line(std::string_view line) {
  std::string l(line);
  l += '\n';
  write_stderr(l);
}

// "[2026-01-02T03:04:05Z INFO  quorvane::headless] message\n". A record is
// one line whatever its text carries: a request's text may hold line ends,
// which would forge a record of its own, and escape sequences, which would
// reach the operator's terminal. Control characters are written escaped
// here, the one place every record passes on its way to standard error;
// the ring keeps the text as it was.
std::string format_line(LogLevel level, std::string_view target, std::string_view message) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char ts[32];
  std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return fmt::format("[{} {:<5} {}] {}\n", ts, level_name(level), escape_controls(target), escape_controls(message));
}

}  // namespace

DaemonLogger::DaemonLogger(LogFilter filter, LogRing& ring, LineSink sink)
    : filter_(std::move(filter)), ring_(ring), sink_(std::move(sink)) {}

bool DaemonLogger::enabled(LogLevel level, std::string_view target) const {
  if (level == LogLevel::Off) return false;
  if (static_cast<int>(level) <= static_cast<int>(LogLevel::Info)) return true;
  return filter_.passes(level, target);
}

void DaemonLogger::log(LogLevel level, std::string_view target, std::string_view message) {
  if (level == LogLevel::Off) return;
  if (filter_.passes_with_message(level, target, message)) {
    const std::string line = format_line(level, target, message);
    if (sink_) sink_(line);
    else write_stderr(line);
  }
  if (static_cast<int>(level) <= static_cast<int>(LogLevel::Info)) {
    // Built before the ring's lock is taken.
    LogEntry entry{unix_millis_now(), std::string(level_name(level)), std::string(target), truncate_log_message(message)};
    ring_.push(std::move(entry));
  }
}

std::optional<std::string> resolve_log_filter() {
  auto r = resolve_log_filter_with_source();
  if (!r) return std::nullopt;
  return std::move(r->filter);
}

std::optional<ResolvedLogFilter> resolve_log_filter_with_source() {
  // A source that is unset, not UTF-8 or blank gives way to the next one.
  auto usable = [](const std::optional<std::string>& value) -> std::optional<std::string> {
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    const std::string_view trimmed = trim_ws(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  };
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  if (auto v = usable(env(kLogFilterEnv))) return ResolvedLogFilter{std::move(*v), LogFilterSource::kQuorvaneEnv};
  if (auto v = usable(env(kConventionalLogFilterEnv))) return ResolvedLogFilter{std::move(*v), LogFilterSource::kQvEnv};
  if (auto v = usable(read_small_utf8_file(log_filter_path()))) return ResolvedLogFilter{std::move(*v), LogFilterSource::kFile};
  return std::nullopt;
}

void install_daemon_logger() {
  static std::mutex install_mutex;  // function-local: safe during static init
  std::lock_guard<std::mutex> lock(install_mutex);
  if (g_logger.load() != nullptr) return;
  const auto text = resolve_log_filter();
  LogFilter filter = text ? LogFilter::parse(*text, &warn_line) : LogFilter::errors_only();
  const int max_level = std::max(static_cast<int>(LogLevel::Info), static_cast<int>(filter.max_limit()));
  auto* logger = new DaemonLogger(std::move(filter), log_ring());  // lives until the process ends
  g_logger.store(logger);
  g_max_level.store(max_level);
}

fs::path log_filter_path() { return state_dir() / kProductDirName / kLogFilterFileName; }
fs::path log_file_path() { return state_dir() / kProductDirName / kLogFileName; }

Status save_log_filter(std::optional<std::string_view> text) {
  const fs::path path = log_filter_path();
  if (!text) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return make_error(std::strerror(errno));
    return Status::Ok();
  }
  if (Status s = create_dirs(path.parent_path()); !s.ok()) return s;
  return write_whole_file(path, trim_ws(*text));
}

namespace log_detail {

bool enabled(LogLevel level, std::string_view target) {
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  DaemonLogger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->enabled(level, target);
}

void dispatch(LogLevel level, std::string_view target, std::string_view message) {
  if (DaemonLogger* logger = g_logger.load(std::memory_order_acquire)) logger->log(level, target, message);
}

}  // namespace log_detail
}  // namespace quorvane::lib
