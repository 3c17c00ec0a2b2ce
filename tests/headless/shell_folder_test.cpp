// The tab's shell below its wrappers, and its folder, in a fixture process
// table.
#include "headless/shell_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "persist_test_support.h"

namespace quorvane::headless {
namespace {

namespace fs = std::filesystem;

class ShellFolder : public ::testing::Test {
 protected:
  // A process of the fixture table: its command name, children and folder.
  void process(pid_t pid, const std::string& comm, const std::vector<pid_t>& children, const fs::path& cwd) {
    const fs::path dir = root_.path() / std::to_string(pid);
    fs::create_directories(dir / "task" / std::to_string(pid));
    std::ofstream(dir / "comm") << comm << "\n";
    std::string list;
    for (const pid_t c : children) list += std::to_string(c) + " ";
    std::ofstream(dir / "task" / std::to_string(pid) / "children") << list;
    fs::create_directory_symlink(cwd, dir / "cwd");
  }
  testing::TempRoot root_;
};

TEST_F(ShellFolder, TheShellIsFollowedBelowItsWrappers) {
  process(100, "bwrap", {101}, "/srv/daemon");
  process(101, "bash", {102}, "/home/u/src");
  process(102, "vim", {}, "/home/u/src/sub");
  process(200, "bwrap", {201, 202}, "/srv/daemon");  // not one child: no shell to tell
  process(201, "bash", {}, "/a");
  process(202, "bash", {}, "/b");
  process(300, "bwrap", {301}, "/srv/daemon");  // a wrapper in a wrapper
  process(301, "bwrap", {302}, "/srv/daemon");
  process(302, "sh", {}, "/c");
  const agent_probe::ProcFs proc(root_.path());
  struct Case {
    pid_t program;
    pid_t shell;
    const char* folder;
  } const cases[] = {{100, 101, "/home/u/src"}, {101, 101, "/home/u/src"}, {200, 200, "/srv/daemon"},
                     {300, 302, "/c"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(shell_process_of(proc, c.program), c.shell);
    EXPECT_EQ(shell_folder_of(proc, c.program), fs::path(c.folder));
    EXPECT_EQ(shell_folder_link(proc, c.program), (root_.path() / std::to_string(c.shell) / "cwd").string());
  }
  EXPECT_FALSE(shell_folder_of(proc, 999));
  EXPECT_FALSE(shell_folder_of(proc, -1));
}

}  // namespace
}  // namespace quorvane::headless
