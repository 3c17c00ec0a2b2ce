// The one place this module logs through. Messages are complete texts (never
// format strings); the target is always "quorvane::api".
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quorvane::api_http {

inline constexpr std::string_view kLogTarget = "quorvane::api";

enum class LogLevel { Error, Warn, Info, Debug };

void api_log(LogLevel level, std::string_view message);

// A warning about something outside traffic can repeat at will: the first
// of a `kind` (a fixed name, never outside text) is logged at once, later
// ones within the interval only counted and then logged as one line.
void api_log_repeated(std::string_view kind, std::string line);

// Replaces where the lines go (tests capture them); an empty sink restores
// the default. Not for use while listeners run.
using LogSink = std::function<void(LogLevel, std::string_view)>;
void set_api_log_sink(LogSink sink);

}  // namespace quorvane::api_http
