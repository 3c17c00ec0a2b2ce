// The tab's shell below its wrappers, and the folder a tab stands in, in a
// fixture process table.
#include "headless/shell_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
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

// Only the shell tells the tab's folder: while a wrapper or the stage is
// still starting it, the wrapper's folder (the daemon's, or "/" while a
// namespace is set up) is no folder of the tab's, and there is none. A
// folder read is taken only when its path leads there; with nothing to ask,
// one the kernel marks removed never is.
TEST_F(ShellFolder, ATabsFolderIsReadFromItsShellAloneAndTakenOnlyWhereItsPathLeads) {
  process(100, "bwrap", {101}, "/srv/daemon");
  process(101, "bash", {102}, "/home/u/src");
  process(102, "vim", {}, "/home/u/src/sub");
  process(200, "bwrap", {201, 202}, "/srv/daemon");
  process(201, "bash", {}, "/a");
  process(202, "bash", {}, "/b");
  process(300, "bwrap", {301}, "/srv/daemon");
  process(301, "bwrap", {302}, "/srv/daemon");
  process(302, "sh", {}, "/c");
  process(400, "bwrap", {}, "/home/u/src");
  process(500, "bwrap", {501}, "/home/u/src");
  process(501, "bwrap", {}, "/");
  process(600, "quorvane-stage", {}, "/srv/daemon");
  process(700, "setpriv", {}, "/home/u/src");
  process(800, "bwrap", {801}, "/srv/daemon");
  process(801, "bash", {}, "/w/gone (deleted)");
  process(900, "bash", {}, "/w/named (deleted)");
  process(1000, "bwrap", {1001}, "/");
  process(1001, "bwrap", {1002}, "/");
  process(1002, "bwrap", {1003}, "/");
  process(1003, "bwrap", {1004}, "/");
  process(1004, "bwrap", {1005}, "/");
  process(1005, "bash", {}, "/deep");
  const agent_probe::ProcFs proc(root_.path());
  struct Case {
    const char* what;
    pid_t program;
    std::optional<pid_t> shell;
    std::optional<std::string> folder;  // taken with no look to ask: marked folders never
    std::optional<std::string> read;    // the folder read, asked whether its path leads there
  } const cases[] = {
      {"the shell below its wrapper", 100, 101, "/home/u/src", "/home/u/src"},
      {"a shell of its own", 101, 101, "/home/u/src", "/home/u/src"},
      {"a wrapper in a wrapper", 300, 302, "/c", "/c"},
      {"a wrapper with two children", 200, std::nullopt, std::nullopt, std::nullopt},
      {"a wrapper that has not started its child", 400, std::nullopt, std::nullopt, std::nullopt},
      {"a wrapper's child setting up, not the shell yet", 500, std::nullopt, std::nullopt, std::nullopt},
      {"the stage before the program loads", 600, std::nullopt, std::nullopt, std::nullopt},
      {"a wrapper loading the shell in its place", 700, std::nullopt, std::nullopt, std::nullopt},
      {"wrappers deeper than followed", 1000, std::nullopt, std::nullopt, std::nullopt},
      {"a folder marked removed below a wrapper", 800, 801, std::nullopt, "/w/gone (deleted)"},
      {"a folder marked removed", 900, 900, std::nullopt, "/w/named (deleted)"},
      {"no such process", 999, 999, std::nullopt, std::nullopt},
      {"no process", -1, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shell_process_of(proc, c.program), c.shell);
    std::vector<fs::path> asked;
    const auto there = [&](bool answer) {
      return [&asked, answer](const fs::path& read) {
        asked.push_back(read);
        return answer;
      };
    };
    EXPECT_EQ(tab_folder_now(proc, c.program), c.folder);
    EXPECT_EQ(tab_folder_now(proc, c.program, there(false)), std::nullopt);
    EXPECT_EQ(tab_folder_now(proc, c.program, there(true)), c.read);
    // Asked of every folder read, marked or not.
    EXPECT_EQ(asked, c.read ? std::vector<fs::path>(2, *c.read) : std::vector<fs::path>{});
    if (c.shell) {
      EXPECT_EQ(shell_folder_link(proc, c.program), (root_.path() / std::to_string(*c.shell) / "cwd").string());
    } else {
      EXPECT_FALSE(shell_folder_link(proc, c.program));
    }
  }
}

}  // namespace
}  // namespace quorvane::headless
