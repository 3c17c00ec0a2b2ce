// The process entry's use of the grammar: match the process arguments,
// answer help, version and usage errors, and give back the `Cli` record.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "cli/cli.h"

namespace quorvane::cli {

// `args[0]` is the program-name slot. Returns the record, or the exit code
// after help or version (0) or a usage error (2) has been printed.
std::variant<Cli, int> parse_command_line(const std::vector<std::string>& args);
std::variant<Cli, int> parse_command_line(int argc, char** argv);

}  // namespace quorvane::cli
