// Process entry: the command line decides between the daemon (no
// subcommand) and one client command, whose exit code ends the process.
#include <variant>

#include "cli/client_runner.h"
#include "cli/entry.h"

int main(int argc, char** argv) {
  auto parsed = quorvane::cli::parse_command_line(argc, argv);
  if (const int* code = std::get_if<int>(&parsed)) return *code;
  auto& cli = std::get<quorvane::cli::Cli>(parsed);
  const auto run = quorvane::cli::run_client_command(cli.command);
  if (run.ran) return run.code;
  return quorvane::cli::run_daemon_placeholder(cli);
}
