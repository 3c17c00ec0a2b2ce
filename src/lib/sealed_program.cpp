#include "lib/sealed_program.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>

#include "lib/sys_error.h"

namespace quorvane::lib {
namespace {

// Asks for an executable file outright where the kernel knows the flag (it
// otherwise warns about files made without saying either way); older
// kernels refuse the unknown flag, and their files are executable anyway.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

int create_sealable(const std::string& name) {
  const int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd >= 0 || errno != EINVAL) return fd;
  return ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
}

}  // namespace

std::string sealed_program_exe_link(std::string_view name) {
  return "/memfd:" + std::string(name) + " (deleted)";
}

Result<SealedProgram> seal_program(std::string_view name, std::string_view image, int lowest) {
  UniqueFd fd(create_sealable(std::string(name)));
  if (!fd) return make_error("memfd_create: " + os_error_text(errno));
  if (fd.get() < lowest) {
    fd.reset(::fcntl(fd.get(), F_DUPFD_CLOEXEC, lowest));
    if (!fd) return make_error("dup: " + os_error_text(errno));
  }
  if (auto written = write_fully(fd.get(), image); !written) return make_error("write: " + written.error().message);
  constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
  if (::fcntl(fd.get(), F_ADD_SEALS, kSeals) != 0) return make_error("seal: " + os_error_text(errno));
  SealedProgram out;
  out.path = "/proc/self/fd/" + std::to_string(fd.get());
  out.fd = std::move(fd);
  return out;
}

}  // namespace quorvane::lib
