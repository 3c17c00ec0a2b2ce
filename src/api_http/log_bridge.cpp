#include "api_http/log_bridge.h"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>

namespace quorvane::api_http {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

LogSink& sink_slot() {
  static LogSink sink;
  return sink;
}

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
  }
  return "INFO";
}

}  // namespace

void api_log(LogLevel level, std::string_view message) {
  std::lock_guard lock(sink_mutex());
  if (const auto& sink = sink_slot()) {
    sink(level, message);
    return;
  }
  if (level == LogLevel::Debug) return;
  fmt::print(stderr, "{} {}: {}\n", level_name(level), kLogTarget, message);
}

void set_api_log_sink(LogSink sink) {
  std::lock_guard lock(sink_mutex());
  sink_slot() = std::move(sink);
}

}  // namespace quorvane::api_http
