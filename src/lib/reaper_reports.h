// What a tab's reaper (the small program between the daemon and a tab's
// program, src/tab_reaper/program_main.cpp) tells the daemon through the
// pipe it holds on descriptor kReaperReportFd: a fixed-size record, written whole
// (far below PIPE_BUF, so never torn), when the program has ended and been
// reaped, with its wait status. The reaper stays while anything lives below
// it, and reaps what ends there; it ends, without a record, once nothing is
// left. The end of the pipe (no writer left) means the reaper is gone.
//
// Header only, no dependency: the reaper program includes it too.
#pragma once

#include <cstdint>

namespace quorvane::lib {

// The reaper's descriptor for its reports.
inline constexpr int kReaperReportFd = 3;
// The reaper program's name (as processes list it, cut to 15 bytes).
inline constexpr char kReaperProgramName[] = "quorvane-tab-reaper";

enum class ReaperEvent : std::uint32_t { exited = 1 };

struct ReaperReport {
  ReaperEvent event;
  std::int32_t value;  // exited: the program's wait status
};

static_assert(sizeof(ReaperReport) == 8);

// The same program looks into a folder for the daemon, in a process of its
// own that holds no descriptor of the daemon's (lib/folder_look.h):
//
//   quorvane-tab-reaper --look-into - <folder>
//
// ("-" stands where a reaper names its daemon, so no daemon ever takes a
// look for one of its reapers.) It leaves at once, the look going on in a
// child of its own that whoever adopts orphans reaps, and the child says
// what it found in one record of one byte on descriptor kFolderLookFd (a
// datagram socket), with the folder open (O_PATH) beside it when it was
// entered.
inline constexpr char kFolderLookWord[] = "--look-into";
inline constexpr char kFolderLookNoDaemon[] = "-";
inline constexpr int kFolderLookFd = 1;

enum class FolderLookWord : std::uint8_t { entered = 1, not_entered = 2, not_directory = 3 };

}  // namespace quorvane::lib
