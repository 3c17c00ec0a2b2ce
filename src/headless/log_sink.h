// Where tab machinery sends its log records. The daemon hands its logger in;
// the default writes "LEVEL target: message" lines to standard error.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quorvane::headless {

enum class LogLevel { Error, Warn, Info, Debug, Trace };

inline constexpr std::string_view kLogTarget = "quorvane::headless";

using LogSink = std::function<void(LogLevel level, std::string_view target, const std::string& message)>;

// Writes to standard error (messages are data, never a format).
void stderr_log_sink(LogLevel level, std::string_view target, const std::string& message);

}  // namespace quorvane::headless
