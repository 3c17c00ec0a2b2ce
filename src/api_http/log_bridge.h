// The one place this module logs through. Messages are complete texts (never
// format strings); the target is always "quorvane::api".
#pragma once

#include <functional>
#include <string_view>

namespace quorvane::api_http {

inline constexpr std::string_view kLogTarget = "quorvane::api";

enum class LogLevel { Error, Warn, Info, Debug };

void api_log(LogLevel level, std::string_view message);

// Replaces where the lines go (tests capture them); an empty sink restores
// the default. Not for use while listeners run.
using LogSink = std::function<void(LogLevel, std::string_view)>;
void set_api_log_sink(LogSink sink);

}  // namespace quorvane::api_http
