// What a tab's stage says of its folder, and the folder a tab stands for
// while its program may not be in the one it asked for.
#include "headless/start_folder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace qh = quorvane::headless;
namespace ql = quorvane::lib;
namespace fs = std::filesystem;

namespace {

using Word = qh::StartFolder::Word;

// A folder event with 0 records kEntered; with an errno it records kNotEntered and logs one
// warning naming the tab, the folder and the errno's text; not_started logs a spawn failure naming
// the program and leaves kAwaited; an exit changes nothing.
TEST(StageWord, TheFolderWordIsRecordedAndEachFailureLoggedOnceWithItsCause) {
  struct Case {
    const char* what;
    ql::ReaperReport report;
    Word after;
    std::vector<std::string> warnings;
  } const cases[] = {
      {"entered", {ql::ReaperEvent::folder, 0}, Word::kEntered, {}},
      {"not entered",
       {ql::ReaperEvent::folder, EACCES},
       Word::kNotEntered,
       {"headless: tab 'Slow' could not enter its folder '/mnt/nfs/work' (Permission denied); the tab runs in the "
        "daemon's folder"}},
      {"the program could not be loaded",
       {ql::ReaperEvent::not_started, ENOEXEC},
       Word::kAwaited,
       {"headless: pty spawn failed for 'Slow': /bin/zsh: Exec format error"}},
      {"the program's end is not the stage's", {ql::ReaperEvent::exited, 0}, Word::kAwaited, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> warnings;
    qh::StageWordContext ctx;
    ctx.start = std::make_shared<qh::StartFolder>();
    ctx.tab_name = "Slow";
    ctx.folder = "/mnt/nfs/work";
    ctx.program = "/bin/zsh";
    // Every message must be a Warn sent to kLogTarget, so the collected list holds warnings only.
    ctx.log = [&](qh::LogLevel level, std::string_view target, const std::string& m) {
      EXPECT_EQ(level, qh::LogLevel::Warn);
      EXPECT_EQ(target, qh::kLogTarget);
      warnings.push_back(m);
    };
    qh::take_stage_word(c.report, ctx);
    EXPECT_EQ(ctx.start->word.load(), c.after);
    EXPECT_EQ(warnings, c.warnings);
  }
}

// The asked-for folder is kept, and the recorded one reported, while the word is kAwaited, or
// kNotEntered with the live folder unreadable or equal to `instead`; a live folder anywhere else,
// or any kEntered case, reports the live folder.
TEST(StartFolder, ATabKeepsTheFolderItAskedForOnlyWhileItsProgramIsNotThereByItsOwnMove) {
  const fs::path daemons = "/srv/daemon";
  const std::optional<std::string> recorded = "/mnt/nfs/work";
  struct Case {
    const char* what;
    Word word;
    std::optional<fs::path> live;
    bool keeps;
    std::optional<std::string> folder;
  } const cases[] = {
      {"awaited", Word::kAwaited, daemons, true, recorded},
      {"awaited, unreadable", Word::kAwaited, std::nullopt, true, recorded},
      {"entered", Word::kEntered, "/mnt/nfs/work", false, "/mnt/nfs/work"},
      {"entered, moved on", Word::kEntered, "/home/u", false, "/home/u"},
      {"not entered, in the daemon's folder", Word::kNotEntered, daemons, true, recorded},
      {"not entered, unreadable", Word::kNotEntered, std::nullopt, true, recorded},
      {"not entered, moved on", Word::kNotEntered, "/home/u", false, "/home/u"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qh::StartFolder start;
    start.instead = daemons;
    start.word.store(c.word);
    EXPECT_EQ(qh::keeps_asked_folder(start, c.live), c.keeps);
    EXPECT_EQ(qh::folder_of_tab(&start, c.live, recorded), c.folder);
  }
  // A tab that follows its shell: its folder, else the recorded one.
  EXPECT_EQ(qh::folder_of_tab(nullptr, daemons, recorded), daemons.string());
  EXPECT_EQ(qh::folder_of_tab(nullptr, std::nullopt, recorded), recorded);
}

}  // namespace
