/*
 * Builds the reaper's command and reads the daemon identity back from a reaper's NUL-separated
 * /proc cmdline.
 */
#include "tab_reaper/command_line.h"

#include "lib/reaper_reports.h"

namespace quorvane::tab_reaper {

lib::ReaperCommand reaper_command(std::string program, std::string_view identity) {
  lib::ReaperCommand out;
  out.program = std::move(program);
  out.name = lib::kReaperProgramName;
  // An empty identity adds no word.
  if (!identity.empty()) out.after_pid.emplace_back(identity);
  return out;
}

std::string identity_in_command_line(std::string_view cmdline) {
  // The name and the program's process id come first.
  for (int word = 0; word < 2; ++word) {
    const std::size_t end = cmdline.find('\0');
    // Fewer than two NUL-terminated leading words mean that no identity is named.
    if (end == std::string_view::npos) return std::string();
    cmdline.remove_prefix(end + 1);
  }
  // Without a further NUL the remainder is taken whole.
  return std::string(cmdline.substr(0, cmdline.find('\0')));
}

}  // namespace quorvane::tab_reaper
