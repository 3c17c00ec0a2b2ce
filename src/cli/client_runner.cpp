// Until the command bodies and their dispatch table exist, every
// subcommand answers as a name the table does not hold.
#include "cli/client_runner.h"

#include <cstdio>
#include <string>

namespace quorvane::cli {

namespace {
constexpr const char* kNotInTablePrefix = "internal error: '";
constexpr const char* kNotInTableSuffix = "' is not in the shared client dispatch table\n";
}  // namespace

ClientRun run_client_command(const std::optional<Command>& command) {
  if (!command) return {false, 0};
  const std::string msg = kNotInTablePrefix + std::string(command->name()) + kNotInTableSuffix;
  std::fwrite(msg.data(), 1, msg.size(), stderr);
  return {true, 1};
}

}  // namespace quorvane::cli
