#include "box_worker/load.h"

#include <fmt/format.h>
#include <sys/wait.h>

#include "box_worker/image.h"
#include "box_worker/worker_main.h"
#include "lib/carried_program.h"
#include "lib/log.h"
#include "lib/paths.h"
#include "lib/process.h"

namespace quorvane::box_worker {
namespace {

// Runs the program once without its socket: a program that runs here
// refuses that, and says so by its status (its words go to /dev/null).
// Anything else (a loader that cannot find a library: 127, a signal) is a
// program that cannot be run here.
lib::Status try_running(const std::string& path) {
  lib::SpawnRequest req;
  req.program = path;
  req.argv0 = kProgramName;
  req.clear_env = true;
  auto ran = lib::run_to_end(req);
  if (!ran) return ran.error();
  if (WIFEXITED(*ran) && WEXITSTATUS(*ran) == kRefusedStatus) return lib::Status::Ok();
  if (WIFSIGNALED(*ran)) return lib::make_error("it ended by signal " + std::to_string(WTERMSIG(*ran)));
  return lib::make_error("it ended with status " + std::to_string(WEXITSTATUS(*ran)));
}

}  // namespace

std::filesystem::path private_program_path() {
  return lib::state_dir() / lib::kProductDirName / "box-worker" / kProgramName;
}

std::optional<std::string> load_program() {
  lib::CarriedProgram program;
  program.name = kProgramName;
  program.image = program_image();
  program.private_path = private_program_path();
  program.try_run = try_running;
  auto loaded = lib::load_carried_program(program);
  if (loaded) return std::move(*loaded);
  QV_WARN(kLoadLogTarget, "{}", fmt::format(fmt::runtime(kNotRunnableFormat), loaded.error().message));
  return std::nullopt;
}

}  // namespace quorvane::box_worker
