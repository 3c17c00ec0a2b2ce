/*
 * Parses filter texts into directives and an optional message regex, and decides whether a record
 * passes. parse sorts the directives by prefix length, so the reverse scan in passes meets the
 * longest matching prefix first. passes_with_message adds the regex, and max_limit gives the
 * highest level any directive lets through.
 */
#include "lib/log_filter.h"
#include "lib/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace quorvane::lib {
namespace {

constexpr char kWarnInvalidSpec[] = "warning: invalid logging spec '{}', ignoring it";
constexpr char kWarnTooManySlashes[] = "warning: invalid logging spec '{}', ignoring it (too many '/'s)";
constexpr char kWarnInvalidRegex[] = "warning: invalid regex filter - {}";

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A prefix-less directive counts as length 0, so it sorts first and is met last, as the fallback.
std::size_t prefix_len(const LogDirective& d) { return d.prefix ? d.prefix->size() : 0; }

}  // namespace

std::optional<LogLevel> parse_log_level(std::string_view word) {
  static constexpr std::pair<std::string_view, LogLevel> kWords[] = {
      {"off", LogLevel::Off},     {"error", LogLevel::Error}, {"warn", LogLevel::Warn},
      {"info", LogLevel::Info},   {"debug", LogLevel::Debug}, {"trace", LogLevel::Trace},
  };
  for (const auto& [w, level] : kWords) {
    if (ascii_iequals(word, w)) return level;
  }
  return std::nullopt;
}

LogFilter LogFilter::errors_only() {
  LogFilter f;
  f.directives_.push_back(LogDirective{std::nullopt, LogLevel::Error});
  return f;
}

LogFilter LogFilter::parse(std::string_view text, WarnFn warn) {
  LogFilter f;
  std::string_view mods = text;
  std::optional<std::string_view> pattern;
  // Only the first "/" separates directives from the pattern; a second one discards the whole
  // text, directives included, in favour of errors_only.
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    mods = text.substr(0, slash);
    std::string_view rest = text.substr(slash + 1);
    if (rest.find('/') != std::string_view::npos) {
      if (warn) warn(fmt::format(kWarnTooManySlashes, text));
      return errors_only();
    }
    pattern = rest;
  }

  std::size_t pos = 0;
  // With <= the item after the last comma is still read; pos then passes the end. For "a,,b" the
  // items are "a", an empty one (skipped) and "b".
  while (pos <= mods.size()) {
    const std::size_t comma = std::min(mods.find(',', pos), mods.size());
    const std::string_view item = trim_ascii(mods.substr(pos, comma - pos));
    pos = comma + 1;
    if (item.empty()) continue;
    const auto eq = item.find('=');
    // A bare word is either a level for every target ("debug") or a target prefix with no limit
    // ("quorvane::api", Trace).
    if (eq == std::string_view::npos) {
      if (auto level = parse_log_level(item)) {
        f.directives_.push_back(LogDirective{std::nullopt, *level});
      } else {
        f.directives_.push_back(LogDirective{std::string(item), LogLevel::Trace});
      }
      continue;
    }
    const std::string_view name = item.substr(0, eq);
    const std::string_view value = item.substr(eq + 1);
    // "a=b=c" is reported and skipped rather than read with "b=c" as its level.
    if (value.find('=') != std::string_view::npos) {
      if (warn) warn(fmt::format(kWarnInvalidSpec, item));
      continue;
    }
    // "name=" means the same as a bare name: everything under that prefix.
    if (value.empty()) {
      f.directives_.push_back(LogDirective{std::string(name), LogLevel::Trace});
      continue;
    }
    const auto level = parse_log_level(value);
    if (!level) {
      if (warn) warn(fmt::format(kWarnInvalidSpec, value));
      continue;
    }
    f.directives_.push_back(LogDirective{std::string(name), *level});
  }

  if (pattern) {
    // A bad pattern is only reported; the directives still apply, with no message filter.
    try {
      f.pattern_ = std::make_shared<const std::regex>(std::string(*pattern), std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
      if (warn) warn(fmt::format(kWarnInvalidRegex, e.what()));
    }
  }

  if (f.directives_.empty()) f.directives_.push_back(LogDirective{std::nullopt, LogLevel::Error});
  // stable_sort keeps directives of equal length in text order, so of two with the same prefix the
  // later one is met first in the reverse scan and wins.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const LogDirective& a, const LogDirective& b) { return prefix_len(a) < prefix_len(b); });
  return f;
}

bool LogFilter::passes(LogLevel level, std::string_view target) const {
  for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
    if (!it->prefix || target.substr(0, it->prefix->size()) == *it->prefix) {
      return static_cast<int>(level) <= static_cast<int>(it->limit);
    }
  }
  return false;
}

bool LogFilter::passes_with_message(LogLevel level, std::string_view target, std::string_view message) const {
  if (!passes(level, target)) return false;
  if (!pattern_) return true;
  // regex_search accepts a match anywhere in the message, not only one covering all of it.
  return std::regex_search(message.begin(), message.end(), *pattern_);
}

LogLevel LogFilter::max_limit() const {
  int best = 0;
  for (const auto& d : directives_) best = std::max(best, static_cast<int>(d.limit));
  return static_cast<LogLevel>(best);
}

}  // namespace quorvane::lib
