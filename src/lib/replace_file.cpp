#include "lib/replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "lib/log.h"
#include "lib/sys_error.h"
#include "lib/unique_fd.h"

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

std::string system_text(const std::filesystem::path& path, int err) {
  return path_has_nul(path) ? std::string(kNulInPathText) : os_error_text(err);
}

}  // namespace

Status replace_file_durably(const std::filesystem::path& target, const std::filesystem::path& tmp,
                            std::string_view bytes, unsigned mode) {
  UniqueFd fd;
  if (!path_has_nul(tmp)) fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return make_error(step_error("create", tmp, system_text(tmp, errno)));
  if (Status st = write_fully(fd.get(), bytes); !st) return make_error(step_error("write", tmp, st.error().message));
  if (Status st = sync_fd(fd.get()); !st) return make_error(step_error("sync", tmp, st.error().message));
  fd.reset();
  if (path_has_nul(target) || std::rename(tmp.c_str(), target.c_str()) != 0) {
    return make_error(step_error("rename onto", target, system_text(target, errno)));
  }
  const std::filesystem::path dir = target.parent_path();
  UniqueFd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Status synced = dfd ? sync_fd(dfd.get()) : make_error(os_error_text(errno));
  if (!synced) QV_WARN(kLogTarget, "sync of {} after replacing {} failed: {}", dir.string(), target.string(),
                       synced.error().message);
  return Status::Ok();
}

}  // namespace quorvane::lib
