// `claude`: starts the coding agent in this terminal in place of this process.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/client_handlers.h"

namespace quorvane::cli {

namespace {
constexpr const char* kAgentProgram = "claude";
constexpr const char* kAgentTitleEnv = "QUORVANE_AGENT_TITLE";
// Erase the scrollback, cursor home, erase the screen.
constexpr std::string_view kClearScreen = "\x1b[3J\x1b[H\x1b[2J";
constexpr std::string_view kExecFailed = "quorvane claude: could not exec `claude` (is it on PATH?): ";
}  // namespace

int cmd_claude(Args args) {
  write_out(kClearScreen);
  std::string argv0 = kAgentProgram;
  if (const char* title = std::getenv(kAgentTitleEnv); title != nullptr && *title != '\0') argv0 = title;
  std::vector<char*> argv;
  argv.push_back(argv0.data());
  std::vector<std::string> owned(args.begin(), args.end());
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execvp(kAgentProgram, argv.data());
  const int err = errno;
  write_err(std::string(kExecFailed) + std::strerror(err) + "\n");
  return 127;
}

}  // namespace quorvane::cli
