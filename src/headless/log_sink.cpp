#include "headless/log_sink.h"

#include <cstdio>

namespace quorvane::headless {

void stderr_log_sink(LogLevel level, std::string_view target, const std::string& message) {
  static constexpr const char* kNames[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  std::fprintf(stderr, "%s %.*s: %s\n", kNames[static_cast<int>(level)], static_cast<int>(target.size()),
               target.data(), message.c_str());
}

}  // namespace quorvane::headless
