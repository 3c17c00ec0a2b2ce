// What a tab's reaper (the small program between the daemon and a tab's
// program, src/tab_reaper/program_main.cpp) tells the daemon through the
// pipe it holds on descriptor kReaperReportFd: a fixed-size record, written whole
// (far below PIPE_BUF, so never torn), when the program has ended and been
// reaped, with its wait status. The reaper stays while anything lives below
// it, and reaps what ends there; it ends, without a record, once nothing is
// left. The end of the pipe (no writer left) means the reaper is gone.
//
// A program asked to start in a folder starts as the stage (the same
// program in its stage mode, below): the stage writes its records on that
// pipe too, before the program itself runs, and never holds it after.
//
// Header only, no dependency: the reaper program includes it too.
#pragma once

#include <cstdint>

namespace quorvane::lib {

// The reaper's descriptor for its reports.
inline constexpr int kReaperReportFd = 3;
// The reaper program's name (as processes list it, cut to 15 bytes).
inline constexpr char kReaperProgramName[] = "quorvane-tab-reaper";

enum class ReaperEvent : std::uint32_t {
  exited = 1,
  // The stage's word on the folder: value 0 when it entered it, else the
  // system's reason (an errno value) why not; the program then runs in the
  // folder the stage started in (the daemon's).
  folder = 2,
  // The stage could not load the program: value the errno value. The
  // stage then ends with status 127 (reported as `exited`).
  not_started = 3,
};

struct ReaperReport {
  ReaperEvent event;
  std::int32_t value;  // exited: the program's wait status; see each event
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
// what it found in one record on descriptor kFolderLookFd (a datagram
// socket), with the folder open (O_PATH) beside it when it was entered. The
// record is its word (one byte); a look that opened a folder and could read
// what it is goes on with a FolderLookFound and the folder's path as the
// system names it (the target of its descriptor's link in /proc, the text
// the look checked), up to the record's end.
inline constexpr char kFolderLookWord[] = "--look-into";
inline constexpr char kFolderLookNoDaemon[] = "-";
inline constexpr int kFolderLookFd = 1;

enum class FolderLookWord : std::uint8_t {
  entered = 1,
  not_entered = 2,
  not_directory = 3,
  // A folder whose path, as the system names it, leads to another folder or
  // to none (a folder of a mount detached from the tree, or one another
  // mount was put over): no path reaches it.
  elsewhere = 4,
  // A directory whose path leads back to it, as a check finds it (one that
  // enters nothing).
  reached = 5,
};

// The same program checks many folders in one process, one after the
// other, for the daemon's watch over its tabs' folders:
//
//   quorvane-tab-reaper --look-at - <folder>...
//
// As a look, it leaves at once and checks in a child of its own; its
// starter reads the records as they come and holds each folder to a bound
// of its own, counted from the record before. For each folder, in the order given, it sends one record on
// kFolderLookFd: the folder's place in that order (a std::uint32_t), then
// the record a single look sends, with `reached` where that one says
// `entered` (it enters nothing and hands nothing over). A folder that does
// not answer holds the process there; the records after it come once it
// has answered, if ever. It ends at the last folder, or as soon as a record
// cannot be sent (nobody reads them any more).
inline constexpr char kFolderCheckWord[] = "--look-at";

// The opened folder's identity (its statx device numbers and inode), in
// this machine's byte order.
struct FolderLookFound {
  std::uint32_t dev_major;
  std::uint32_t dev_minor;
  std::uint64_t ino;
};

static_assert(sizeof(FolderLookFound) == 16);

// The longest path a look names (the system's own bound on a link's text).
inline constexpr unsigned kFolderLookPathMax = 4096;

// The kernel's mark on a removed folder, after its path in the target of a
// link to it in /proc (a process's cwd, an open descriptor). A folder whose
// own name ends so reads the same. A look that reaches a removed folder (as
// through a process's cwd link) says it is not a directory: missing.
inline constexpr char kRemovedFolderMark[] = " (deleted)";

// The same program starts a tab's program in a folder that may never
// answer, so that nothing the daemon waits for ever enters it. The
// program's own process loads it first, as
//
//   quorvane-stage --enter-open <program> <argv0> [<argument>...]
//   quorvane-stage --enter <folder> <program> <argv0> [<argument>...]
//
// with the program's environment, its terminal as descriptors 0-2, the
// reaper's report pipe on kReaperReportFd and, with --enter-open, the folder
// open (O_PATH) on kStageFolderFd. Once it runs on its own it enters the
// folder (by its descriptor, or by its path where none was opened), says on
// the pipe whether it could (ReaperEvent::folder), lets the folder and the
// pipe go, and loads the program in its place: same process, nothing more
// than its terminal open. A folder that never answers holds only this
// process, before the program has run.
inline constexpr char kStageName[] = "quorvane-stage";
inline constexpr char kStageOpenFolderWord[] = "--enter-open";
inline constexpr char kStageFolderPathWord[] = "--enter";
inline constexpr int kStageFolderFd = 4;

}  // namespace quorvane::lib
