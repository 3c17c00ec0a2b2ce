#include "api_http/log_bridge.h"

#include <mutex>

#include "lib/log.h"
#include "lib/log_repeats.h"

namespace quorvane::api_http {
namespace {

// Never destroyed: listener threads may still log while the process exits.
std::mutex& sink_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

LogSink& sink_slot() {
  static auto* sink = new LogSink;
  return *sink;
}

lib::LogLevel lib_level(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return lib::LogLevel::Error;
    case LogLevel::Warn: return lib::LogLevel::Warn;
    case LogLevel::Info: return lib::LogLevel::Info;
    case LogLevel::Debug: return lib::LogLevel::Debug;
  }
  return lib::LogLevel::Info;
}

}  // namespace

void api_log(LogLevel level, std::string_view message) {
  {
    std::lock_guard lock(sink_mutex());
    if (const auto& sink = sink_slot()) {
      sink(level, message);
      return;
    }
  }
  lib::log_fmt(lib_level(level), kLogTarget, "{}", message);
}

void api_log_repeated(std::string_view kind, std::string line) {
  // Lives for the whole process: its flusher thread may log at any time.
  static lib::RepeatLog* const repeats = [] {
    auto* log = new lib::RepeatLog(lib::kRepeatLogInterval, [](std::string_view l) { api_log(LogLevel::Warn, l); });
    log->flush_in_background();
    return log;
  }();
  repeats->note(kind, std::move(line));
}

void set_api_log_sink(LogSink sink) {
  std::lock_guard lock(sink_mutex());
  sink_slot() = std::move(sink);
}

}  // namespace quorvane::api_http
