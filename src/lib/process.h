// Starting programs: pseudo-terminal pairs with a window size, and a spawner
// that runs a program from an argument array with an explicit environment.
// No shell is involved anywhere. Every descriptor opened here is
// close-on-exec; the child gets only its standard streams.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/result.h"
#include "lib/unique_fd.h"

namespace quorvane::lib {

// Window size of a pseudo-terminal: characters and pixels.
struct WinSize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  std::uint16_t xpixel = 0;
  std::uint16_t ypixel = 0;

  friend bool operator==(const WinSize&, const WinSize&) = default;
};

struct PtyPair {
  UniqueFd master;  // read the program's output, write its input
  UniqueFd slave;   // becomes the program's terminal
};

// Opens a pseudo-terminal pair (both ends close-on-exec, the slave not made
// our controlling terminal) and sets its window size.
Result<PtyPair> open_pty(const WinSize& size);
Status set_winsize(int fd, const WinSize& size);
Result<WinSize> get_winsize(int fd);

// Environment entries: name and value.
using EnvList = std::vector<std::pair<std::string, std::string>>;

// A name that can be passed to a program: not empty, no "=" and no NUL.
bool valid_env_name(std::string_view name);

struct SpawnRequest {
  // Path of the program to run. Without a "/" it is looked up with
  // resolve_program() on the daemon's PATH; relative PATH entries are never used.
  std::string program;
  // argv[1..]; argv[0] is `argv0` when set, else `program`.
  std::vector<std::string> args;
  std::optional<std::string> argv0;
  // Working directory; one that cannot be entered is ignored and the
  // program stays in the daemon's directory. spawn_process enters it in
  // the child, before the program is loaded, while the caller waits: only
  // for folders that always answer. spawn_below_reaper never does: there
  // the program's stage enters it once it runs on its own (a tab's folder,
  // which may never answer, lib/reaper_reports.h).
  std::optional<std::string> cwd;
  // A working directory opened beforehand (lib/folder_look.h): entered by
  // its descriptor, never by walking the path again, and `cwd` is not used.
  // One that cannot be entered is ignored as above.
  int cwd_fd = -1;
  // With `clear_env` the child's environment is exactly `env`; otherwise it
  // is the daemon's environment with `env` applied on top. Entries whose name
  // is empty or holds "=" or NUL, and values holding NUL, are skipped.
  bool clear_env = false;
  EnvList env;
  // With a terminal the child starts a new session and the slave becomes its
  // controlling terminal and its standard input, output and error. Without,
  // each standard stream is the descriptor given below, or /dev/null.
  int pty_slave = -1;
  // Without a terminal: the child leads a process group of its own, so that
  // the whole group (its own children included) can be signalled at once.
  bool own_process_group = false;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // The "cgroup.procs" file of a control group, open for writing: the
  // program joins that group before its first instruction, so everything it
  // starts is in the group too (below a reaper only the program joins, the
  // reaper stays in the caller's group). A program that cannot join is never
  // started: the spawn fails with kEnterGroupFailed. -1: the program stays
  // in the caller's group.
  int cgroup_procs_fd = -1;
  // Seam for tests: runs in the child instead of the real sweep that marks
  // every descriptor from 3 up close-on-exec. Must be async-signal-safe and
  // runs in the caller's memory; returns 0 or an errno value. Null: the real
  // sweep (close_range).
  int (*sweep_descriptors)() = nullptr;
};

inline constexpr std::string_view kSweepFailedWarning =
    "spawn: could not mark inherited descriptors close-on-exec in the child: {}";

// How a spawn reports a program that could not join its control group
// (placeholder: the system's reason).
inline constexpr std::string_view kEnterGroupFailed = "could not enter its control group: {}";

// Starts the program. The child shares the caller's memory until it has
// loaded the program (nothing of the caller's address space is copied, so
// the cost does not grow with the daemon's size); the calling thread waits
// for that. Succeeds only once the program image has been loaded: a program
// that cannot be executed is reported as an error and its child process is
// reaped at once.
Result<pid_t> spawn_process(const SpawnRequest& request);

// Spawns `request` and waits for it to end: its wait status, or why it
// could not be started or waited for. For programs that end at once (a
// first process that only starts another and leaves).
Result<int> run_to_end(const SpawnRequest& request);

// A program started below a reaper of its own (lib/reaper_reports.h): the
// reaper is this process's child, the program is the reaper's.
struct ReapedProgram {
  pid_t program = -1;
  pid_t reaper = -1;
  UniqueFd reaper_fd;  // the reaper's process descriptor; empty where the kernel gives none
  UniqueFd reports;    // the reaper's reports after `started` (close-on-exec, blocking)
};

// How a reaper is run: its program and its command line, whose second word
// is the process id of the program below it in decimal, which only the
// spawner knows: `name`, that id, then `after_pid`. The tab reaper builds
// it (tab_reaper/command_line.h).
struct ReaperCommand {
  std::string program;
  std::string name;
  std::vector<std::string> after_pid;
};

// Starts the reaper program `reaper.program` as spawn_process starts a
// program (the request's environment, signal defaults and descriptor
// limit, in this process's directory; a session of its own with the
// terminal as its standard streams, though not as its controlling
// terminal), and the reaper starts the request's program (resolved as
// spawn_process does) as its child, leading a session of its own on the
// terminal, inside the request's control group. Needs a terminal
// (`pty_slave`). Like spawn_process it succeeds only once the program has
// been loaded: a program that cannot be executed is reported as
// "<program>: <reason>" and the reaper is reaped.
//
// A request with a working directory (`cwd_fd`, else `cwd`) starts the
// program as its stage (the reaper program's stage mode) instead: this
// returns once the stage is loaded, and the stage enters the folder on its
// own, says on the reports whether it could (ReaperEvent::folder; one it
// cannot enter leaves the program in this process's directory), and loads
// the program in its place, with the same process id, group, session and
// terminal, holding neither the folder nor the reports. A folder that never
// answers then holds only that process: the program has not started yet.
// What keeps a program from being loaded that can be told beforehand (no
// such file, not a file, not executable, arguments too large) is reported
// here as above; anything else comes later as ReaperEvent::not_started,
// and the stage ends with status 127.
//
// The reaper stays this process's child, registered as started on purpose:
// whoever watches its reports waits for it (wait_child) once it is done.
Result<ReapedProgram> spawn_below_reaper(const SpawnRequest& request, const ReaperCommand& reaper);

// A process descriptor for `pid` (close-on-exec); empty, with errno set,
// where the kernel gives none (the process is gone: ESRCH).
UniqueFd open_pidfd(pid_t pid);

// Sends `sig` to the process a process descriptor names (which a reused
// number cannot redirect). False, with errno set, when the kernel refuses it
// or has no such call (ENOSYS).
bool signal_pidfd(int pidfd, int sig);

// Whether a spawn_process error is the kernel's refusal of a program whose
// arguments and environment are too large (E2BIG).
bool spawn_refused_as_too_large(const Error& error);

// Whether a spawn error is a program that could not join its control group
// (and was therefore not started).
bool spawn_refused_entering_group(const Error& error);

// Looks `name` up on a PATH text, using only absolute entries (empty and
// relative entries are skipped). A name holding "/" is returned when it is an
// executable regular file. None when nothing is found.
std::optional<std::string> resolve_program_in(std::string_view name, std::string_view path_text);
// The same on the daemon's own PATH (a standard search list when unset).
std::optional<std::string> resolve_program(std::string_view name);

// Waits for the child; returns its wait status, or none when `nohang` is set
// and it is still running (or it is not our child).
std::optional<int> wait_child(pid_t pid, bool nohang);

}  // namespace quorvane::lib
