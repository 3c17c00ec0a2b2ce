// Where tab machinery sends its log records: by default the process's logger;
// tests hand in their own sink.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/log_filter.h"

namespace quorvane::headless {

using LogLevel = lib::LogLevel;

inline constexpr std::string_view kLogTarget = "quorvane::headless";

using LogSink = std::function<void(LogLevel level, std::string_view target, const std::string& message)>;

// Hands the record to the process's logger (messages are data, never a format).
void daemon_log_sink(LogLevel level, std::string_view target, const std::string& message);
// Whether the process's logger wants records of this level and target.
bool daemon_log_enabled(LogLevel level, std::string_view target);

}  // namespace quorvane::headless
