// The client side's entry: runs the one client command of a command line.
#pragma once

#include <optional>

#include "cli/command.h"

namespace quorvane::cli {

struct ClientRun {
  bool ran = false;  // false only without a subcommand: the daemon starts
  int code = 0;
};

ClientRun run_client_command(const std::optional<Command>& command);

}  // namespace quorvane::cli
