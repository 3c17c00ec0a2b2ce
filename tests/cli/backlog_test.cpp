/*
 * Exercises the backlog command piece by piece and then end to end: parsing tab-separated
 * candidate lines, running shell sources under a time-out and an output bound, turning LCOV
 * reports into coverage and audit candidates, and filtering out candidates whose task is open or
 * finished too recently. The source tests watch real processes and check that a whole process
 * group ends, not only the shell. The command tests redirect the blackboard into a temporary
 * directory and read it back at the end.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../lib/lib_test_support.h"
#include "capture.h"
#include "cli/backlog.h"
#include "cli/client_handlers.h"
#include "fleet/board.h"

namespace quorvane::cli::backlog {

void PrintTo(const BacklogCandidate& c, std::ostream* os) { *os << "{" << c.id << " | " << c.title << "}"; }

namespace {

using C = BacklogCandidate;

TEST(BacklogLines, Cases) {
  // Each line splits at its first tab into a trimmed id and title, so '  t2 \t  Two\t2 ' gives t2
  // and 'Two\t2'; with no tab or an empty title the id doubles as the title, while lines with an
  // empty id, '#' comments and blank lines are dropped.
  EXPECT_EQ(backlog_parse_lines("t1\tFirst task\nsolo\n\tno id\n  # note\n\n  t2 \t  Two\t2 \nt3\t\n"),
            (std::vector<C>{{"t1", "First task"}, {"solo", "solo"}, {"t2", "Two\t2"}, {"t3", "t3"}}));
  EXPECT_EQ(backlog_parse_lines("a\tA\r\nb\r\n"), backlog_parse_lines("a\tA\nb\n"));
  // A final line with no line feed still yields a candidate.
  EXPECT_EQ(backlog_parse_lines("last"), (std::vector<C>{{"last", "last"}}));
  EXPECT_TRUE(backlog_parse_lines("").empty());
}

TEST(BacklogSource, RunsShellCommands) {
  // On success stdout is parsed as candidate lines and stderr is ignored; 'read x' gets nothing,
  // so the last line is just 'b', which serves as both id and title.
  const auto ok = backlog_run_source("printf 'a\\tA\\n'; echo noise >&2; read x; echo \"b$x\"");
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(ok.value(), (std::vector<C>{{"a", "A"}, {"b", "b"}}));  // stdin is at end of file

  // A failure reports the command, how it ended and its stderr trimmed of surrounding spaces,
  // discarding stdout; a byte that is not valid UTF-8 becomes the replacement character, and a
  // death by signal shows the signal number.
  const struct {
    std::string command;
    std::string error;
  } cases[] = {
      {"echo t1; echo '  oops ' >&2; exit 1", "echo t1; echo '  oops ' >&2; exit 1: exited 1: oops"},
      {"printf '\\377bad' >&2; exit 3", "printf '\\377bad' >&2; exit 3: exited 3: \ufffdbad"},
      {"kill -9 $$", "kill -9 $$: exited signal 9: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto r = backlog_run_source(c.command);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(BacklogSource, TimeoutKillsTheWholeGroup) {
  lib::testing::TempDir dir;
  const auto marker = dir.path() / "late";
  // The background subshell would create the marker at 1.6 s, while the foreground sleep holds the
  // shell for 30 s.
  const std::string command = "(sleep 1.6; touch " + marker.string() + ") & sleep 30";
  const auto t0 = std::chrono::steady_clock::now();
  const auto r = backlog_run_source(command, std::chrono::seconds(1));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, command + ": timed out after 1s");
  // The run ended at about 1 s, so waiting 1 s more passes the 1.6 s mark at which a surviving
  // subshell would have touched the marker.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_FALSE(std::filesystem::exists(marker));  // the background child died with the group
}

// Whether a process of the group is still running (not a zombie).
bool live_in_group(pid_t group) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream f(e.path() / "stat");
    std::string stat;
    if (!f || !std::getline(f, stat)) continue;
    // The command name in parentheses may contain spaces or ')', so the fields after the last ')'
    // are read: state, parent pid, then process group.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == group && state != 'Z') return true;
  }
  return false;
}

TEST(BacklogSource, OutputPastTheBoundEndsTheWholeGroup) {
  lib::testing::TempDir dir;
  const auto pid_file = dir.path() / "pid";
  // Prints a little more than the bound, then would wait for the time-out;
  // a helper in the background belongs to the same group.
  const std::string command = "echo $$ > " + pid_file.string() + "; sleep 300 & head -c " +
                              std::to_string(kSourceOutputLimit + 4096) + " /dev/zero; sleep 300";
  // The 20 s time-out is far off, so the failure must come from the output bound, which the
  // expected text spells as 16777216 bytes.
  const auto r = backlog_run_source(command, std::chrono::seconds(20));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, command + ": printed more than 16777216 bytes; stopped");
  pid_t group = 0;
  std::ifstream(pid_file) >> group;
  ASSERT_GT(group, 0);
  // Every process of the group ends (a zombie left to whoever adopted the
  // background helper counts as ended).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 20 ms for up to 30 s, as killed processes can linger briefly in /proc.
  while (live_in_group(group) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(live_in_group(group));
}

TEST(BacklogLcov, ParsesRecords) {
  const std::string report =
      "TN:\nSF:/repo/a.js\nLF:200\nLH:50\nend_of_record\n"
      "SF:/repo/b.js\nLF: 7\nLH:+3\nend_of_record\r\n"
      "LF:9\nend_of_record\n"
      "SF:/repo/c.js\nLF:-1\nLH:99999999999\nend_of_record\n"
      "SF:/repo/dropped.js\nSF:/repo/d.js\nLF:4294967295\nend_of_record\n"
      "SF:/repo/open.js\nLF:10\n";
  // Only records with an SF line closed by end_of_record are kept, even when a CRLF follows it; a
  // later SF replaces an earlier one in the same record. A count with a leading space, a minus
  // sign or a value as large as 99999999999 reads as 0, while a leading '+' is accepted.
  EXPECT_EQ(parse_lcov(report), (std::vector<LcovFile>{{"/repo/a.js", 200, 50},
                                                       {"/repo/b.js", 0, 3},
                                                       {"/repo/c.js", 0, 0},
                                                       {"/repo/d.js", 4294967295u, 0}}));
  EXPECT_TRUE(parse_lcov("SF:x\nLF:3\n").empty());
}

TEST(BacklogLcov, SelectionTitlesAndPaths) {
  const std::vector<LcovFile> files = {{"/repo/src/a.js", 200, 50},   {"/repo/b.js", 39, 0},
                                       {"/repository/x.js", 100, 10}, {"/elsewhere/c.js", 100, 10},
                                       {"/repo/empty.js", 0, 0},      {"/repo/good.js", 100, 95}};
  LcovOptions o;
  o.root = "/repo/";
  // The root strips only whole leading components, so /repository/x.js keeps its full path.
  // Coverage candidates come first, ordered by lines still missing: a.js covers 50 of 200, 25.0%,
  // and needs 160 - 50 = 110 more to reach 80%; c.js and x.js tie at 70. good.js at 95% already
  // meets the target.
  EXPECT_EQ(backlog_lcov_candidates(files, o),
            (std::vector<C>{
                {"cov:src/a.js", "raise coverage of src/a.js \u2014 25.0% of 200 lines, 110 to reach 80%"},
                {"cov:/elsewhere/c.js", "raise coverage of /elsewhere/c.js \u2014 10.0% of 100 lines, 70 to reach 80%"},
                {"cov:/repository/x.js",
                 "raise coverage of /repository/x.js \u2014 10.0% of 100 lines, 70 to reach 80%"},
                {"audit:src/a.js", "small audit of src/a.js (200 lines) \u2014 one focused pass, report what you find"},
                {"audit:/elsewhere/c.js",
                 "small audit of /elsewhere/c.js (100 lines) \u2014 one focused pass, report what you find"},
            }));
  // An empty file counts as fully covered unless the target is above 100.
  EXPECT_EQ(select_coverage_files(files, 0, 10, 101).size(), files.size());
  // Lowering the third argument from 10 to 1 keeps only a.js, the file missing the most lines,
  // returned as a pointer into the given vector.
  EXPECT_EQ(select_coverage_files(files, 0, 1, 80), (std::vector<const LcovFile*>{&files[0]}));
  EXPECT_EQ(lcov_display_path("/repo/src/a.js", std::nullopt), "/repo/src/a.js");
  EXPECT_EQ(lcov_display_path("/repo//src/./a.js", std::filesystem::path("/repo")), "src/a.js");
  EXPECT_EQ(lcov_display_path("src/a.js", std::filesystem::path("src")), "a.js");
}

TEST(BacklogCooldown, Cases) {
  const std::uint64_t now = 100 * 86400;
  // Without an outcome the task counts as open and is filtered however old its last activity.
  fleet::Task open;
  open.id = "open";
  open.last_ts = 1;
  fleet::Task fresh;
  fresh.id = "fresh";
  fresh.outcome = fleet::TaskOutcome{};
  fresh.last_ts = now - 30 * 86400 + 3600;  // 29 days 23 hours ago
  fleet::Task old = fresh;
  old.id = "old";
  old.last_ts = now - 30 * 86400 - 1;
  fleet::Task future = fresh;
  future.id = "future";
  future.last_ts = now + 50;
  const std::vector<fleet::Task> tasks = {open, fresh, old, future};
  const std::vector<C> in = {{"new", "1"}, {"open", "x"}, {"fresh", "x"}, {"old", "x"},
                             {"future", "x"}, {"new", "2"}};
  // With a 30-day cooldown only the unknown id and the task finished 30 days and 1 s ago pass; the
  // second 'new' is a duplicate id, and only the first survives.
  EXPECT_EQ(backlog_cooldown_filter(in, tasks, now, 30 * 86400), (std::vector<C>{{"new", "1"}, {"old", "x"}}));
  // A zero cooldown lets every finished task through, even one stamped in the future, but the open
  // task and the duplicate still go.
  EXPECT_EQ(backlog_cooldown_filter(in, tasks, now, 0),
            (std::vector<C>{{"new", "1"}, {"fresh", "x"}, {"old", "x"}, {"future", "x"}}));
}

// Points the blackboard at a temporary directory for each test and restores the default
// afterwards, so later tests see the normal path.
class BacklogCommand : public ::testing::Test {
 protected:
  void SetUp() override { fleet::set_blackboard_path_override(dir_.path() / "quorvane" / "blackboard.jsonl"); }
  void TearDown() override { fleet::set_blackboard_path_override(std::nullopt); }
  testing::Captured run(std::vector<std::string> words) {
    return testing::capture([&] { return backlog::run(words); });
  }
  std::string file(const std::string& name, const std::string& text) {
    const auto p = dir_.path() / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  lib::testing::TempDir dir_;
};

TEST_F(BacklogCommand, MessagesAndAnnounces) {
  const std::string f = file("f", "t1\tFirst task\nsolo\n");
  const std::string bad = file("bad", std::string("\xff"));
  const std::string lcov = file("lcov", "SF:/repo/src/a.js\nLF:200\nLH:50\nend_of_record\n");
  const std::string empty_lcov = file("empty", "TN:\n");
  // Cases run in order against one board: no arguments is a usage error, and sources that fail or
  // are empty each report and end in exit 1. A dry run writes nothing. The last case finds t1 and
  // solo already announced and open, so nothing is announced and the run exits 1 with the source's
  // error.
  const struct {
    std::vector<std::string> words;
    int code;
    std::string out, err;
  } cases[] = {
      {{}, 2, "", std::string(kNothingToRead)},
      {{"--from-file", f, "--dry-run"}, 0, "would announce t1 \u2014 First task\nwould announce solo \u2014 solo\n", ""},
      {{"--from", "echo oops >&2; exit 1"}, 1, "",
       "backlog: source failed: echo oops >&2; exit 1: exited 1: oops\nbacklog: no candidates from any source\n"},
      {{"--from-file", bad, "--from-file", dir_.path().string() + "/none"}, 1, "",
       "backlog: " + bad + ": stream did not contain valid UTF-8\nbacklog: " + dir_.path().string() +
           "/none: No such file or directory (os error 2)\nbacklog: no candidates from any source\n"},
      {{"--lcov", dir_.path().string() + "/none"}, 1, "",
       "backlog: " + dir_.path().string() + "/none: No such file or directory (os error 2)\ngenerate one with: cargo "
       "llvm-cov --lcov --output-path " + dir_.path().string() + "/none\nbacklog: no candidates from any source\n"},
      {{"--lcov", empty_lcov}, 1, "",
       "backlog: " + empty_lcov + " has no file records \u2014 is it LCOV?\nbacklog: no candidates from any source\n"},
      {{"--lcov", lcov, "--root", "/repo", "--dry-run", "--audit-largest", "0"}, 0,
       "would announce cov:src/a.js \u2014 raise coverage of src/a.js \u2014 25.0% of 200 lines, 110 to reach 80%\n",
       ""},
      {{"--from-file", f}, 0, "announced t1\nannounced solo\n", ""},
      {{"--from-file", f, "--from", "exit 2"}, 1, std::string(kNothingToAnnounce),
       "backlog: source failed: exit 2: exited 2: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const auto r = run(c.words);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // Only the one successful run without --dry-run wrote to the board: two announcements from
  // 'backlog', in input order.
  const auto board = fleet::read_board();
  ASSERT_EQ(board.size(), 2u);
  EXPECT_EQ(board[0].kind, model::NoteKind::kAnnounce);
  EXPECT_EQ(board[0].from, "backlog");
  EXPECT_EQ(board[0].task, "t1");
  EXPECT_EQ(board[0].msg, "First task");
  EXPECT_EQ(board[1].task, "solo");
}

}  // namespace
}  // namespace quorvane::cli::backlog
