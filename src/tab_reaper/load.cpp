#include "tab_reaper/load.h"

#include <fmt/format.h>

#include "lib/carried_program.h"
#include "lib/log.h"
#include "lib/paths.h"
#include "lib/process.h"
#include "lib/reaper_reports.h"
#include "tab_reaper/image.h"

namespace quorvane::tab_reaper {

namespace {

// Loads the program once with no argument (it then ends at once), so that
// a system refusing to run it is found at start, not at every tab's start.
lib::Status try_loading(const std::string& path) {
  lib::SpawnRequest req;
  req.program = path;
  req.argv0 = lib::kReaperProgramName;
  auto ran = lib::run_to_end(req);
  if (!ran) return ran.error();
  return lib::Status::Ok();
}

}  // namespace

std::filesystem::path private_program_path() {
  return lib::state_dir() / lib::kProductDirName / "tab-reaper" / lib::kReaperProgramName;
}

std::optional<std::string> load_program() {
  lib::CarriedProgram program;
  program.name = lib::kReaperProgramName;
  program.image = program_image();
  // Above the places of the report pipe and of a stage's folder, which the
  // starters fill before loading it.
  program.lowest_fd = lib::kStageFolderFd + 1;
  program.private_path = private_program_path();
  program.try_run = try_loading;
  // Without a reaper a tab's programs can only be found by their marks.
  auto loaded = lib::load_carried_program(program);
  if (loaded) return std::move(*loaded);
  QV_WARN(kLogTarget, "{}", fmt::format(fmt::runtime(kNotRunnableFormat), loaded.error().message));
  return std::nullopt;
}

}  // namespace quorvane::tab_reaper
