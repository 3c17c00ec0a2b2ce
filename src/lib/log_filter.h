// The logger's directive filter: "target=level" directives separated by
// commas, optionally followed by "/" and a regular expression that a
// message must match before it is written.
#pragma once

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::lib {

// Record levels, ordered; a directive's limit may also be Off.
enum class LogLevel : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Parses a level word (off, error, warn, info, debug, trace; any case).
std::optional<LogLevel> parse_log_level(std::string_view word);

struct LogDirective {
  std::optional<std::string> prefix;  // none: applies to every target
  LogLevel limit = LogLevel::Error;
};

class LogFilter {
 public:
  // Parses a filter text. Directives that cannot be parsed are reported
  // through `warn` (one line each, without line end) and skipped. A text
  // that yields no directive gives the single directive "error".
  using WarnFn = void (*)(std::string_view line);
  static LogFilter parse(std::string_view text, WarnFn warn);
  // The filter with the single directive "error" for every target.
  static LogFilter errors_only();

  // Directive matching: the longest matching prefix (or the prefix-less
  // directive) decides; no match does not pass. Prefixes are plain byte
  // prefixes of the target.
  bool passes(LogLevel level, std::string_view target) const;
  // `passes` and the message pattern, if any.
  bool passes_with_message(LogLevel level, std::string_view target, std::string_view message) const;
  // The highest limit of any directive.
  LogLevel max_limit() const;

  // In order of increasing prefix length (prefix-less counts as 0).
  const std::vector<LogDirective>& directives() const { return directives_; }

 private:
  std::vector<LogDirective> directives_;
  std::shared_ptr<const std::regex> pattern_;
};

}  // namespace quorvane::lib
