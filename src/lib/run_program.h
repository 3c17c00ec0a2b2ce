// Running a helper program to completion: an argument array (no shell), bytes
// for its standard input, its standard output and error captured or
// discarded, and its exit status. Used for the short-lived tools the daemon
// drives (firewall scripts, agents' key loading and the like).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lib/process.h"
#include "lib/result.h"

namespace quorvane::lib {

struct RunRequest {
  // An absolute path, or a name looked up on PATH's absolute entries.
  std::string program;
  std::vector<std::string> args;  // argv[1..]
  // Written to the program's standard input, which is then closed. Without
  // it standard input is /dev/null.
  std::optional<std::string> stdin_bytes;
  bool capture_stdout = true;  // else /dev/null
  bool capture_stderr = true;  // else /dev/null
  // Same rules as SpawnRequest: with `clear_env` exactly `env`, else the
  // daemon's environment with `env` on top.
  bool clear_env = false;
  EnvList env;
  std::optional<std::string> cwd;
  // The program is killed (SIGKILL) and the run reported as failed once this
  // much time has passed. None waits for as long as it takes.
  std::optional<std::chrono::milliseconds> timeout;
  // The program leads its own process group, and a timeout (or the output
  // limit) kills the whole group, so helpers it started cannot keep the run
  // (or its pipes) alive.
  bool own_process_group = false;
  // Captured standard output and error together may hold at most this many
  // bytes: once the program prints more it is killed (SIGKILL) as for the
  // timeout and the run reported as failed. None keeps everything.
  std::optional<std::size_t> output_limit;
};

// The error text of a run ended by its timeout:
// "{program}: timed out after {timeout} ms".
std::string run_timeout_text(const RunRequest& request);

// The error text of a run ended by its output limit:
// "{program}: printed more than {limit} bytes".
std::string run_output_limit_text(const RunRequest& request);

struct RunResult {
  // The exit code when the program exited, none when a signal ended it.
  std::optional<int> exit_code;
  std::optional<int> signal;
  std::string out;  // captured standard output
  std::string err;  // captured standard error

  bool success() const { return exit_code.has_value() && *exit_code == 0; }
};

// Runs the program and waits for it. An error means it could not be started
// or was killed after the timeout; a program that ran and failed is a result
// with its exit code or signal.
Result<RunResult> run_program(const RunRequest& request);

// One line describing how a finished run ended, for error messages:
// "exit status N" or "killed by signal N".
std::string describe_run_end(const RunResult& result);

}  // namespace quorvane::lib
