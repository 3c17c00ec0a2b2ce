#include <gtest/gtest.h>

#include <string>

#include "lib/reaper_reports.h"
#include "tab_reaper/command_line.h"

namespace qt = quorvane::tab_reaper;
using namespace std::string_literals;

// The identity a reaper's command line names is read back from the words
// /proc/<pid>/cmdline shows for the command built here.
TEST(ReaperCommandLine, TheIdentityBuiltIsTheIdentityRead) {
  const auto named = qt::reaper_command("/run/reaper", "d803i1a2b");
  EXPECT_EQ(named.program, "/run/reaper");
  EXPECT_EQ(named.name, quorvane::lib::kReaperProgramName);
  EXPECT_EQ(named.after_pid, std::vector<std::string>{"d803i1a2b"});
  EXPECT_TRUE(qt::reaper_command("/run/reaper", "").after_pid.empty());

  const struct {
    std::string cmdline;
    std::string identity;
  } cases[] = {
      {named.name + "\0"s + "301\0"s + "d803i1a2b\0"s, "d803i1a2b"},
      {named.name + "\0"s + "301\0"s, ""},
      {named.name + "\0"s, ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(qt::identity_in_command_line(c.cmdline), c.identity) << c.cmdline;
}
