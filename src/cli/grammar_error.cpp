/*
 * Turns a ParseError into its final text and writes it out. render gives help and version text
 * unchanged and wraps errors with a prefix, usage and hint. print picks the stream from exit_code,
 * so help and version go to stdout with status 0, while usage errors and DisplayHelpOnEmpty go to
 * stderr with status 2.
 */
#include "cli/grammar_error.h"

#include <cstdio>

#include "cli/grammar_help.h"

namespace quorvane::cli::grammar {

namespace {
constexpr const char* kMissingRequiredPrefix = "the following required argument was not provided: ";
constexpr const char* kErrorPrefix = "error: ";
constexpr const char* kMoreInfo = "For more information, try '--help'.\n";
}  // namespace

ParseError ParseError::missing_required(const std::string& id) {
  return ParseError(ErrorKind::MissingRequiredArgument, kMissingRequiredPrefix + id);
}

bool ParseError::is_display() const {
  return kind_ == ErrorKind::DisplayHelp || kind_ == ErrorKind::DisplayVersion ||
         kind_ == ErrorKind::DisplayHelpOnEmpty;
}

ParseError& ParseError::with_usage(const CommandDef& cmd, const std::string& display_name) {
  usage_ = render_usage(cmd, display_name);
  return *this;
}

std::string ParseError::render() const {
  if (is_display()) return message_;
  // Message "x" with no usage renders as "error: x\n\nFor more information, try '--help'.\n".
  std::string out = kErrorPrefix + message_ + "\n\n";
  if (!usage_.empty()) out += usage_ + "\n\n";
  out += kMoreInfo;
  return out;
}

int ParseError::print() const {
  const std::string text = render();
  std::FILE* stream = exit_code() == 0 ? stdout : stderr;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
  return exit_code();
}

}  // namespace quorvane::cli::grammar
