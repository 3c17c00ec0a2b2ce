// Process entry: the command line decides between the daemon (no
// subcommand) and one client command, whose exit code ends the process,
// under whatever name the executable runs.
//
// The process ends through std::_Exit once its output is flushed: detached
// threads (API listeners, tab readers, the state writer) keep running until
// the very end and must never race the destruction of static objects.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <variant>

#include "cli/client_io.h"
#include "cli/client_runner.h"
#include "cli/entry.h"
#include "headless/process_entry.h"
#include "headless/run_daemon.h"
#include "lib/process_flags.h"

namespace {

[[noreturn]] void end_process(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  quorvane::headless::install_crypto_provider();
  auto parsed = quorvane::cli::parse_command_line(argc, argv);
  if (const int* code = std::get_if<int>(&parsed)) end_process(quorvane::cli::finish_output(*code));
  auto& cli = std::get<quorvane::cli::Cli>(parsed);
  if (cli.check_crypto) {
    auto st = quorvane::headless::check_crypto();
    if (!st) {
      std::fputs((st.error().message + "\n").c_str(), stderr);
      end_process(1);
    }
    end_process(0);
  }
  if (cli.relay) quorvane::lib::relay_forced().store(true);
  const auto run = quorvane::cli::run_client_command(cli.command);
  if (run.ran) end_process(quorvane::cli::finish_output(run.code));
  end_process(quorvane::headless::daemon_main(cli.read_only));
}
