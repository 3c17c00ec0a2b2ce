// Output of client commands: results on standard output, messages on
// standard error, written at once (the process may exec or exit next).
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quorvane::cli {

// The words after a command's name, as handlers receive them.
using Args = std::span<const std::string>;

void write_out(std::string_view text);
void write_err(std::string_view text);

// "{prefix}: {message}\n" on standard error.
void write_err_line(std::string_view prefix, std::string_view message);

inline constexpr std::string_view kStdoutWriteFailedFormat = "error: could not write to standard output: {}\n";

// Flushes standard output at the end of a client command. When any write to
// it failed, reports the error on standard error and turns a success code
// into 1; other codes stay.
int finish_output(int code);

}  // namespace quorvane::cli
