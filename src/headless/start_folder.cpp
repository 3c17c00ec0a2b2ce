/*
 * Keeps the stage's word on whether a tab's program entered the folder it asked for. The word is
 * an atomic shared between the reader thread, which stores it from reaper reports, and the main
 * loop. The main loop reads it to choose between the tab's recorded folder and its shell's live
 * folder.
 */
#include "headless/start_folder.h"

#include <fmt/format.h>

#include "headless/tab_spawn.h"
#include <cstring>

#include "lib/paths.h"

namespace quorvane::headless {
namespace {

// The system's text for `err`, as a failed spawn reports it; safe on any
// thread.
std::string reason_text(int err) {
  char buf[256];
  // The returned text is copied into the std::string before buf goes out of scope.
  return ::strerror_r(err, buf, sizeof buf);
}

}  // namespace

bool keeps_asked_folder(const StartFolder& start, const std::optional<std::filesystem::path>& live) {
  switch (start.word.load()) {
    case StartFolder::Word::kAwaited:
      return true;
    case StartFolder::Word::kEntered:
      return false;
    case StartFolder::Word::kNotEntered:
      // When the folder was not entered, the asked folder is kept while the live folder is
      // unreadable or still matches `instead` component by component. Once the shell has moved
      // elsewhere, the live folder wins.
      return !live || lib::same_path_components(*live, start.instead);
  }
  return false;
}

std::optional<std::string> folder_of_tab(const StartFolder* start, const std::optional<std::filesystem::path>& live,
                                         const std::optional<std::string>& recorded) {
  if (!live || (start != nullptr && keeps_asked_folder(*start, live))) return recorded;
  return live->string();
}

void take_stage_word(const lib::ReaperReport& report, const StageWordContext& ctx) {
  auto log = [&](const std::string& message) {
    if (ctx.log) ctx.log(LogLevel::Warn, kLogTarget, message);
  };
  switch (report.event) {
    case lib::ReaperEvent::folder:
      // A value of 0 means the folder was entered; any other value is an errno that reason_text
      // turns into text.
      if (report.value == 0) {
        if (ctx.start) ctx.start->word.store(StartFolder::Word::kEntered);
        return;
      }
      // Logged before it is published: whoever sees the word sees the line.
      log(fmt::format(fmt::runtime(kStageNotEnteredFormat), ctx.tab_name, ctx.folder, reason_text(report.value)));
      if (ctx.start) ctx.start->word.store(StartFolder::Word::kNotEntered);
      return;
    case lib::ReaperEvent::not_started:
      log(fmt::format(fmt::runtime(kSpawnFailedFormat), ctx.tab_name,
                      ctx.program + ": " + reason_text(report.value)));
      return;
    case lib::ReaperEvent::exited:
      return;
  }
}

}  // namespace quorvane::headless
