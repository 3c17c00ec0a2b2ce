// A program run from a sealed in-memory file: its bytes cannot change once
// sealed, it runs by the path it is given, and the system names it by the
// file's name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "lib/file_io.h"
#include "lib/process.h"
#include "lib/sealed_program.h"

namespace ql = quorvane::lib;
namespace fs = std::filesystem;

TEST(SealedProgram, RunsByItsPathUnderItsNameAndCannotBeChanged) {
  const auto image = ql::read_whole_file("/bin/sleep");
  ASSERT_TRUE(image);
  auto sealed = ql::seal_program("qv-sealed-test", *image, 40);
  ASSERT_TRUE(sealed) << sealed.error().message;
  EXPECT_GE(sealed->fd.get(), 40);
  EXPECT_EQ(::fcntl(sealed->fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  // Neither this descriptor nor a new one opened for writing can change it.
  EXPECT_EQ(::pwrite(sealed->fd.get(), "x", 1, 0), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_NE(::ftruncate(sealed->fd.get(), 0), 0);
  const int writer = ::open(sealed->path.c_str(), O_WRONLY | O_CLOEXEC);
  if (writer >= 0) {
    EXPECT_EQ(::write(writer, "x", 1), -1);
    ::close(writer);
  }

  ql::SpawnRequest req;
  req.program = sealed->path;
  req.args = {"30"};
  auto pid = ql::spawn_process(req);
  ASSERT_TRUE(pid) << pid.error().message;
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*pid) + "/exe", ec).string(),
            ql::sealed_program_exe_link("qv-sealed-test"));
  ::kill(*pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFSIGNALED(status));
}
