// The client side's entry: runs the one client command of a command line.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "cli/client_io.h"
#include "cli/command.h"

namespace quorvane::cli {

struct ClientRun {
  bool ran = false;  // false only without a subcommand: the daemon starts
  int code = 0;
};

// Runs the command: 48 commands by name through the shared dispatch table
// with their fields spelled again as words, 13 by calling their bodies with
// the typed fields.
ClientRun run_client_command(const std::optional<Command>& command);

// The same with the by-name step replaced (tests look at the words).
using DispatchFn = std::function<int(std::string_view name, Args args)>;
ClientRun run_client_command_with(const std::optional<Command>& command, const DispatchFn& dispatch);

}  // namespace quorvane::cli
