/*
 * Adapts write_durably to a fixed temporary name and turns its failed step into an error text that
 * names the step and the path it touched. A NUL in either path is refused before anything is
 * written. A failure to sync the directory comes after the rename, so it is logged as a warning
 * and the call still succeeds.
 */
#include "lib/replace_file.h"

#include <cerrno>
#include <string>

#include "lib/durable_write.h"
#include "lib/log.h"
#include "lib/sys_error.h"

namespace quorvane::lib {

namespace {

constexpr std::string_view kLogTarget = "quorvane::lib::durable_write";

std::string step_error(std::string_view step, const std::filesystem::path& path, std::string_view cause) {
  std::string out(step);
  out += ' ';
  out += path.string();
  out += ": ";
  out += cause;
  return out;
}

}  // namespace

Status replace_file_durably(const std::filesystem::path& target, const std::filesystem::path& tmp,
                            std::string_view bytes, unsigned mode) {
  if (path_has_nul(tmp)) return make_error(step_error("create", tmp, kNulInPathText));
  if (path_has_nul(target)) return make_error(step_error("rename onto", target, kNulInPathText));
  DurableOptions options;
  options.mode = mode;
  options.exact_mode = false;
  // The temporary's name within the target's folder.
  options.temp_name = tmp.parent_path() == target.parent_path() ? tmp.filename().native()
                                                                 : std::filesystem::absolute(tmp).native();
  // When tmp lies in another folder than target, write_durably gets tmp's absolute path instead of
  // a bare file name.
  const std::optional<DurableFailure> failed = write_durably(target, bytes, options);
  if (!failed) return Status::Ok();
  // An err of 0 carries no system text, so kWriteZeroText is used in its place.
  const std::string cause = failed->err == 0 ? std::string(kWriteZeroText) : os_error_text(failed->err);
  // Opening the directory, creating and chmod all count as "create {tmp}"; write and close count
  // as "write {tmp}"; only the rename names the target.
  switch (failed->step) {
    case DurableStep::kOpenDirectory:
    case DurableStep::kCreate:
    case DurableStep::kChmod:
      return make_error(step_error("create", tmp, cause));
    case DurableStep::kWrite:
    case DurableStep::kClose:
      return make_error(step_error("write", tmp, cause));
    case DurableStep::kSync:
      return make_error(step_error("sync", tmp, cause));
    case DurableStep::kRename:
      return make_error(step_error("rename onto", target, cause));
    // The directory sync follows the rename, so this step breaks out to the warning below instead
    // of returning an error.
    case DurableStep::kSyncDirectory:
      break;
  }
  // The new content is in place.
  const std::filesystem::path dir = target.parent_path();
  QV_WARN(kLogTarget, "sync of {} after replacing {} failed: {}", dir.string(), target.string(), cause);
  return Status::Ok();
}

}  // namespace quorvane::lib
