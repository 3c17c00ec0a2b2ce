/*
 * Routes headless log records into the process's logger, filtered by level and target.
 */
#include "headless/log_sink.h"

#include "lib/log.h"

namespace quorvane::headless {

void daemon_log_sink(LogLevel level, std::string_view target, const std::string& message) {
  // The filter is checked first, so disabled records never reach dispatch.
  if (lib::log_detail::enabled(level, target)) lib::log_detail::dispatch(level, target, message);
}

bool daemon_log_enabled(LogLevel level, std::string_view target) { return lib::log_detail::enabled(level, target); }

}  // namespace quorvane::headless
