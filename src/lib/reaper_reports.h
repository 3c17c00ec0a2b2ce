// What a tab's reaper (the small program between the daemon and a tab's
// program, src/tab_reaper_main.cpp) tells the daemon through the pipe it
// holds on descriptor kReaperReportFd: one fixed-size record per event, each
// written whole (far below PIPE_BUF, so never torn).
//
//   started    the program runs (its image is loaded); value: its process id
//   not_started the program could not be executed; value: the errno value
//   exited     the program has ended and was reaped; value: its wait status
//
// The first record is started or not_started; exited follows at most once.
// The reaper stays while anything below it lives, and reaps what ends there;
// it ends, without a record, once nothing is left below it. The end of the
// pipe (no writer left) means the reaper is gone.
//
// Header only, no dependency: the reaper program includes it too.
#pragma once

#include <cstdint>

namespace quorvane::lib {

// The reaper's descriptor for its reports.
inline constexpr int kReaperReportFd = 3;
// The reaper program's name, beside the daemon's executable.
inline constexpr char kReaperProgramName[] = "quorvane-tab-reaper";

enum class ReaperEvent : std::uint32_t { started = 1, not_started = 2, exited = 3 };

struct ReaperReport {
  ReaperEvent event;
  std::int32_t value;
};

static_assert(sizeof(ReaperReport) == 8);

}  // namespace quorvane::lib
