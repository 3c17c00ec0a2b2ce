// What ends a match early: a usage error, or a request for help or version.
// Usage errors go to standard error with exit status 2; help and version go
// to standard output with exit status 0.
#pragma once

#include <string>
#include <utility>

#include "cli/grammar.h"
#include "lib/result.h"

namespace quorvane::cli::grammar {

enum class ErrorKind {
  DisplayHelp,               // -h / --help / help: text is the help screen
  DisplayVersion,            // -V / --version: text is the version line
  DisplayHelpOnEmpty,        // no word given where a subcommand is needed
  MissingRequiredArgument,
  MissingSubcommand,
  InvalidSubcommand,
  UnknownArgument,
  InvalidValue,
  InvalidUtf8,
  ArgumentConflict,
  GivenTwice,
  MissingValue,
  UnexpectedValue,           // a value attached to a flag
};

class ParseError {
 public:
  ParseError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // The missing-required-argument error that record readers return.
  static ParseError missing_required(const std::string& id);

  ErrorKind kind() const { return kind_; }
  // The bare message ("unexpected argument '-r' found"), or the help or
  // version text for the display kinds.
  const std::string& message() const { return message_; }
  bool is_display() const;
  int exit_code() const { return kind_ == ErrorKind::DisplayHelp || kind_ == ErrorKind::DisplayVersion ? 0 : 2; }

  // Attaches the usage line of `cmd` (named `display_name`), as a freshly
  // built command gives it; used for errors that arise after matching.
  ParseError& with_usage(const CommandDef& cmd, const std::string& display_name);
  ParseError& with_usage_line(std::string usage) { usage_ = std::move(usage); return *this; }

  // The whole text as printed: help/version as is; errors as
  // "error: <message>\n\n<usage>\n\nFor more information, try '--help'.\n".
  std::string render() const;
  // Writes render() to stdout (display kinds except DisplayHelpOnEmpty) or
  // stderr, and returns exit_code().
  int print() const;

 private:
  ErrorKind kind_;
  std::string message_;
  std::string usage_;
};

// A value or a ParseError.
template <class T>
using ParseResult = lib::Result<T, ParseError>;

}  // namespace quorvane::cli::grammar
