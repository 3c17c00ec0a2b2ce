// Where a tab's program starts, as far as the daemon knows it. A folder the
// tab asked for is entered by the program's stage once it runs on its own
// (lib::spawn_below_reaper), which says on the reaper's pipe whether it
// could; the daemon never waits for that word. Until it comes, and when the
// folder could not be entered or did not answer its look, the program runs
// in the daemon's folder, and the tab keeps the folder it asked for as its
// recorded one (the saved list, what it reports) until its shell moves to
// another folder of its own accord: a mount that answers again later gets
// its tab back at the next start.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "headless/log_sink.h"
#include "lib/reaper_reports.h"

namespace quorvane::headless {

// A stage that could not enter its tab's folder (placeholders: tab name,
// folder, the system's reason): the program runs in the daemon's folder.
inline constexpr std::string_view kStageNotEnteredFormat =
    "headless: tab '{}' could not enter its folder '{}' ({}); the tab runs in the daemon's folder";

// Shared between the tab's record (the main loop) and its reader thread,
// which hears the stage's word.
struct StartFolder {
  enum class Word : std::uint8_t {
    kAwaited,     // the stage has not said yet: the program has not started
    kEntered,     // the program runs in its folder
    kNotEntered,  // it runs in `instead`: the folder did not answer or could not be entered
  };
  // The folder the program runs in while it is not in its own: the
  // daemon's, when the program was started.
  std::filesystem::path instead;
  std::atomic<Word> word{Word::kAwaited};
};

// Whether a tab's recorded folder stays the one it asked for, given its
// shell's folder as the system shows it now (none: unreadable): while the
// stage has not spoken, and while a program that did not get its folder is
// still where it started instead.
bool keeps_asked_folder(const StartFolder& start, const std::optional<std::filesystem::path>& live);

// The folder a tab stands for now (where a creation from it, or its
// rebuild, starts): its shell's (`live`) when readable, unless the tab
// keeps the folder it asked for; then, or when `live` is none, its recorded
// one. `start` may be null (the tab follows its shell).
std::optional<std::string> folder_of_tab(const StartFolder* start, const std::optional<std::filesystem::path>& live,
                                         const std::optional<std::string>& recorded);

// What the tab's reader does with a report of its stage (`report` of event
// folder or not_started): records the folder's word and logs, once, a
// folder that could not be entered (kStageNotEnteredFormat, with `folder`)
// and a program that could not be loaded (kSpawnFailedFormat, as a spawn
// that failed outright, with "<program>: <reason>").
struct StageWordContext {
  std::shared_ptr<StartFolder> start;  // none: the word is only logged
  std::string tab_name;
  std::string folder;
  std::string program;
  LogSink log;
};
void take_stage_word(const lib::ReaperReport& report, const StageWordContext& ctx);

}  // namespace quorvane::headless
