// The process-wide logger. Call sites pass a target (the module path, e.g.
// "quorvane::api::tabs"), a compile-time format string and arguments:
//
//   QV_INFO("quorvane::api::tabs", "API: sending {} bytes of input to tab {}", n, id);
//
// Outside text is always an argument, never the format. Until the daemon
// installs its logger (the client never does), records go nowhere.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/log_filter.h"
#include "lib/log_ring.h"
#include "lib/result.h"

namespace quorvane::lib {

// Environment variables naming the logger filter: ours first, then the
// logger's conventional one (the name the `log` command's help gives).
inline constexpr const char* kLogFilterEnv = "QUORVANE_LOG";
inline constexpr const char* kConventionalLogFilterEnv = "QV_LOG";
inline constexpr std::string_view kLogFilterFileName = "log.filter";
inline constexpr std::string_view kLogFileName = "quorvane.log";
// The target of the per-keystroke input records (the `log input` preset).
inline constexpr std::string_view kInputLagLogTarget = "quorvane::input_lag";

// The daemon's logger: writes records that pass its filter to standard error
// (one line each) and keeps every error, warning and information record in a
// ring, whatever the filter says.
class DaemonLogger {
 public:
  using LineSink = std::function<void(std::string_view line)>;
  // `sink` receives complete lines (with line end); by default stderr.
  DaemonLogger(LogFilter filter, LogRing& ring, LineSink sink = {});

  // Error, warning and information always; debug and trace when a directive
  // allows them.
  bool enabled(LogLevel level, std::string_view target) const;
  void log(LogLevel level, std::string_view target, std::string_view message);
  void flush() {}

 private:
  LogFilter filter_;
  LogRing& ring_;
  LineSink sink_;
};

// The filter text, trimmed, from the first of QUORVANE_LOG, QV_LOG and
// log.filter that is set, UTF-8 and not blank; nothing when none is.
std::optional<std::string> resolve_log_filter();

// The same, with the place it came from.
enum class LogFilterSource { kQuorvaneEnv, kQvEnv, kFile };
struct ResolvedLogFilter {
  std::string filter;
  LogFilterSource source = LogFilterSource::kFile;
};
std::optional<ResolvedLogFilter> resolve_log_filter_with_source();

// Installs the process's logger once; a second call leaves the first in place.
void install_daemon_logger();

// <state>/quorvane/log.filter and <state>/quorvane/quorvane.log.
std::filesystem::path log_filter_path();
std::filesystem::path log_file_path();

// With a text: writes it trimmed as the whole of log.filter (creating its
// directory). With nothing: removes log.filter (absent counts as success).
// Errors carry the file-system error text.
Status save_log_filter(std::optional<std::string_view> text);

namespace log_detail {
// Whether a record of this level and target would reach the logger.
bool enabled(LogLevel level, std::string_view target);
void dispatch(LogLevel level, std::string_view target, std::string_view message);
}  // namespace log_detail

template <class... Args>
void log_fmt(LogLevel level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!log_detail::enabled(level, target)) return;
  log_detail::dispatch(level, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace quorvane::lib

#define QV_ERROR(target, ...) ::quorvane::lib::log_fmt(::quorvane::lib::LogLevel::Error, target, __VA_ARGS__)
#define QV_WARN(target, ...) ::quorvane::lib::log_fmt(::quorvane::lib::LogLevel::Warn, target, __VA_ARGS__)
#define QV_INFO(target, ...) ::quorvane::lib::log_fmt(::quorvane::lib::LogLevel::Info, target, __VA_ARGS__)
#define QV_DEBUG(target, ...) ::quorvane::lib::log_fmt(::quorvane::lib::LogLevel::Debug, target, __VA_ARGS__)
#define QV_TRACE(target, ...) ::quorvane::lib::log_fmt(::quorvane::lib::LogLevel::Trace, target, __VA_ARGS__)
