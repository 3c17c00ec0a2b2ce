/*
 * Tests the process-tree readers against a fixture laid out like /proc, plus two checks on live
 * processes. Most tests build a ProcFixture, write only the comm, stat, status, statm, children or
 * cwd files the case needs, and pass a ProcFs rooted at it. FakeOwners replaces the per-process
 * owner uid, so owner checks run without real users. The LiveProc tests call the overloads that
 * take no ProcFs, on this test process and on a forked child.
 */
#include "agent_probe/process_tree.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <thread>

#include "proc_fixture.h"

namespace quorvane::agent_probe {
namespace {

using testing::FakeOwners;
using testing::ProcFixture;

// Words that are not a pid in the uint32 range are dropped one by one: "abc", "-15", a lone "+"
// and 4294967296 (one past the largest uint32) are skipped. "+13" still reads as 13, and
// 4294967295 is kept.
TEST(ParseChildren, SkipsWordsThatAreNoPid) {
  EXPECT_EQ(parse_children("12 13\n"), (std::vector<std::uint32_t>{12, 13}));
  EXPECT_EQ(parse_children("12 abc +13\t14\r\n-15 + 4294967296 4294967295"),
            (std::vector<std::uint32_t>{12, 13, 14, 4294967295u}));
  // Empty text gives an empty list, not an error.
  EXPECT_TRUE(parse_children("").empty());
}

// Space, tab, LF, FF and CR separate words, and runs of them give no empty words. A vertical tab
// is part of a word, so "1\v2" stays whole and a lone "\v" is a word.
TEST(SplitAsciiWs, FiveSeparatorsAndNotVerticalTab) {
  const struct {
    std::string_view text;
    std::vector<std::string_view> words;
  } cases[] = {
      {"a b\tc\nd\fe\rf", {"a", "b", "c", "d", "e", "f"}},
      {"  a  \r\n", {"a"}},
      {"1\v2 3", {"1\v2", "3"}},
      {"\v", {"\v"}},
      {"", {}},
  };
  // Streaming c.text names the failing case in the message.
  for (const auto& c : cases) EXPECT_EQ(split_ascii_ws(c.text), c.words) << c.text;
  // A word joined by a vertical tab is no pid, so the children around it count.
  EXPECT_EQ(parse_children("7\v8 9"), (std::vector<std::uint32_t>{9}));
}

// Only exact names match, with at most one trailing newline: a suffix, another case, a trailing
// space or a second newline all fail.
TEST(AgentName, ExactCommandNames) {
  EXPECT_TRUE(is_agent_name("claude\n"));
  EXPECT_TRUE(is_agent_name("claude"));
  EXPECT_TRUE(is_agent_name("vexlet-agent\n"));
  EXPECT_FALSE(is_agent_name("claude-code\n"));
  EXPECT_FALSE(is_agent_name("Claude\n"));
  EXPECT_FALSE(is_agent_name("claude \n"));
  EXPECT_FALSE(is_agent_name("claude\n\n"));
}

// The starting pid is checked before any of its children.
TEST(FindAgentProcess, RootItselfIsTheAgent) {
  ProcFixture fx;
  fx.process(100, "claude");
  EXPECT_EQ(find_agent_process(100, ProcFs(fx.root())), 100u);
}

// "x" in 100's list is skipped and "+103" reads as 103. Both 101 and 103 match, but 103 is
// returned, so the last listed sibling's subtree is walked first.
TEST(FindAgentProcess, DepthFirstLastListedSiblingFirst) {
  ProcFixture fx;
  fx.process(100, "bash", 'S', "101 x 102\n");
  fx.process(101, "claude");
  fx.process(102, "sh", 'S', "+103");
  fx.process(103, "vexlet-agent");
  // 102 is listed last, so its subtree is searched before 101.
  EXPECT_EQ(find_agent_process(100, ProcFs(fx.root())), 103u);
}

// 101 is owned by uid 0 and the daemon ("self") by 1000, so 101 is passed over. Its child 102
// falls back to default_uid 1000 and is returned.
TEST(FindAgentProcess, AgentOfAnotherUserIsSkippedButSearchedBelow) {
  ProcFixture fx;
  fx.process(100, "bash", 'S', "101");
  fx.process(101, "claude", 'S', "102");
  fx.process(102, "claude");
  FakeOwners proc(fx.root());
  proc.uids["101"] = 0;
  EXPECT_EQ(find_agent_process(100, proc), 102u);
  // With "self" gone from the map and its directory removed, FakeOwners::owner_uid("self") returns
  // nullopt.
  proc.uids.erase("self");
  proc.default_uid = 1000;
  // Without the daemon's own uid nothing is ever returned.
  std::filesystem::remove(fx.root() / "self");
  EXPECT_EQ(find_agent_process(100, proc), std::nullopt);
}

// The listed child 102 has no directory, yet the walk goes on and still finds 101.
TEST(FindAgentProcess, VanishedProcessesEndTheirBranch) {
  ProcFixture fx;
  fx.process(100, "bash", 'S', "101 102");
  fx.process(101, "claude");
  // 102 is listed but has no directory (it exited).
  EXPECT_EQ(find_agent_process(100, ProcFs(fx.root())), 101u);
  // A start pid with no directory gives nullopt.
  EXPECT_EQ(find_agent_process(999, ProcFs(fx.root())), std::nullopt);
}

// Worked sums. CPU ticks are utime + stime: 10+5, 100+50 and 1+1, which gives 167. RSS is 4000
// plus 2000, because 101's later VmRSS line replaces its 1000. 102 has no status file and adds
// nothing. Threads are 1+4+1. Voluntary switches are 7, since 101's "x" adds nothing. Nonvoluntary
// switches are 3, and there are 3 processes. The name "odd) (name" checks that fields are taken
// after the last ')'.
TEST(SampleProcTree, SumsOverTheTree) {
  ProcFixture fx;
  fx.process(100, "bash", 'S', "101 102");
  fx.write(100, "stat", ProcFixture::stat_line(100, "bash", 'S', 10, 5, 1));
  fx.write(100, "status", "Name:\tbash\nVmRSS:\t    4000 kB\r\nvoluntary_ctxt_switches:\t7\nnonvoluntary_ctxt_switches:\t3\n");
  fx.process(101, "odd) (name", 'R');
  fx.write(101, "stat", ProcFixture::stat_line(101, "odd) (name", 'R', 100, 50, 4));
  fx.write(101, "status", "VmRSS:\t1000 kB\nvoluntary_ctxt_switches:\tx\nVmRSS:\t2000 kB\n");
  // A kernel thread or zombie: no VmRSS, still counted.
  fx.process(102, "zombie", 'Z');
  fx.write(102, "stat", ProcFixture::stat_line(102, "zombie", 'Z', 1, 1, 1));
  const auto s = sample_proc_tree(100, ProcFs(fx.root()));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, (ProcTreeSample{10 + 5 + 100 + 50 + 2, 4000 + 2000, 1 + 4 + 1, 7, 3, 3}));
}

// 101's stat is too short, so neither 101 nor its child 102 is counted. Only 100 remains, with the
// fixture's default utime 1 + stime 2 = 3 ticks.
TEST(SampleProcTree, MalformedStatDropsTheSubtree) {
  ProcFixture fx;
  fx.process(100, "bash", 'S', "101");
  fx.process(101, "short", 'S', "102");
  // 17 fields after the name only.
  fx.write(101, "stat", "101 (short) S 1 1 1 0 -1 4194560 100 0 0 0 5 5 0 0 20 0\n");
  fx.process(102, "child");
  const auto s = sample_proc_tree(100, ProcFs(fx.root()));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->processes, 1u);
  EXPECT_EQ(s->cpu_ticks, 3u);
}

// If the root has no directory, or its stat has no parenthesised name, the whole sample is
// nullopt, not a zero sample.
TEST(SampleProcTree, GoneRootYieldsNothing) {
  ProcFixture fx;
  EXPECT_EQ(sample_proc_tree(100, ProcFs(fx.root())), std::nullopt);
  fx.process(100, "x");
  fx.write(100, "stat", "100 no name here\n");
  EXPECT_EQ(sample_proc_tree(100, ProcFs(fx.root())), std::nullopt);
}

// The statm walk: resident pages times the page size over the tree; a
// process whose statm cannot be read or parsed ends its branch.
TEST(TreeResidentKib, SumsResidentPagesOverTheTree) {
  // Worked total at a page size of 4: the resident pages are the second statm field, 25 for 100
  // and 7 for 101. 102's one-field statm ends its branch, so 103's 1000 pages are never added. 104
  // has no directory. The total is (25+7)*4 = 128.
  ProcFixture fx;
  fx.process(100, "bash", 'S', "101 102 104");
  fx.write(100, "statm", "2000 25 10 1 0 50 0\n");
  fx.process(101, "vim", 'S');
  fx.write(101, "statm", "900 7 3 1 0 20 0\n");
  fx.process(102, "odd", 'S', "103");
  fx.write(102, "statm", "900\n");
  fx.process(103, "below-odd", 'S');
  fx.write(103, "statm", "900 1000 3 1 0 20 0\n");
  // 104 is listed but has no directory (it exited).
  EXPECT_EQ(tree_resident_kib(100, ProcFs(fx.root()), 4), (25u + 7u) * 4u);
  EXPECT_EQ(tree_resident_kib(101, ProcFs(fx.root()), 16), 7u * 16u);
  // When the start process's own statm cannot be parsed, the result is nullopt rather than 0.
  EXPECT_EQ(tree_resident_kib(102, ProcFs(fx.root()), 4), std::nullopt);
  EXPECT_EQ(tree_resident_kib(555, ProcFs(fx.root()), 4), std::nullopt);
  // Overflow saturates. (kMax/4)*4 is kMax-3, and adding 100's 25*4 would wrap, so kMax is
  // returned. At a page size of 8 the product itself would wrap.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  fx.write(101, "statm", "900 " + std::to_string(kMax / 4) + " 3 1 0 20 0\n");
  EXPECT_EQ(tree_resident_kib(100, ProcFs(fx.root()), 4), kMax);
  EXPECT_EQ(tree_resident_kib(101, ProcFs(fx.root()), 8), kMax);
}

// The state is the first word after the last ')', so a name holding ") " cannot shift it. Nothing
// after the ')', or no ')' at all, gives nullopt.
TEST(StatStateLetter, AfterTheLastParenthesis) {
  EXPECT_EQ(stat_state_letter("1 (a) b) R 0"), 'R');
  EXPECT_EQ(stat_state_letter("1 (a) S 0"), 'S');
  EXPECT_EQ(stat_state_letter("1 (a)"), std::nullopt);
  EXPECT_EQ(stat_state_letter("1 a"), std::nullopt);
}

// Only strict descendants count. 200 is 'R' but is the agent itself, and 203, two levels below,
// turns the result true only as 'R' or 'D'.
TEST(BusyDescendant, RunningOrDiskSleepBelowTheAgent) {
  ProcFixture fx;
  fx.process(200, "claude", 'R', "201");  // the agent itself does not count
  fx.process(201, "bash", 'S', "202 203");
  fx.process(202, "sleep", 'S');
  fx.process(203, "cc1", 'S');
  ProcFs proc(fx.root());
  EXPECT_FALSE(has_busy_descendant(200, proc));
  // Rewriting 203's files is seen by the same ProcFs object on the next call.
  fx.process(203, "cc1", 'R');
  EXPECT_TRUE(has_busy_descendant(200, proc));
  fx.process(203, "cc1", 'D');
  EXPECT_TRUE(has_busy_descendant(200, proc));
}

// 201 has no stat, yet its children file is still read, so the running 202 below it is found.
TEST(BusyDescendant, UnreadableStatStillWalksChildren) {
  ProcFixture fx;
  fx.process(200, "claude", 'S', "+201\n");
  fx.process(201, "make", 'S', "202");
  fx.remove(201, "stat");
  fx.process(202, "cc1", 'R');
  EXPECT_TRUE(has_busy_descendant(200, ProcFs(fx.root())));
  // Vanished children end their branch.
  fx.process(201, "make", 'S', "202 203");
  fx.process(202, "cc1", 'S');
  EXPECT_FALSE(has_busy_descendant(200, ProcFs(fx.root())));
}

}  // namespace
}  // namespace quorvane::agent_probe

namespace quorvane::agent_probe {
namespace {

// This test binary should sample as at least one process with nonzero RSS and at least one thread.
// No agent should be found from its own pid, and the daemon's own owner uid should be readable.
TEST(LiveProc, SamplesThisProcess) {
  const auto s = sample_proc_tree(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(s.has_value());
  EXPECT_GE(s->processes, 1u);
  EXPECT_GT(s->rss_kb, 0u);
  EXPECT_GE(s->threads, 1u);
  EXPECT_EQ(find_agent_process(static_cast<std::uint32_t>(::getpid())), std::nullopt);
  EXPECT_TRUE(proc_owner_uid("self").has_value());
}

// Of a process whose memory holds still (a child asleep in pause), the
// statm walk gives what the status files give as VmRSS.
TEST(LiveProc, StatmFigureIsTheVmRssFigure) {
  // The child loops in pause forever, so its memory stays fixed while both readers look at it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) ::pause();
  }
  // Yields nullopt while the stat file cannot be read or parsed.
  const auto state = [&] {
    const auto stat = live_proc().read(static_cast<std::uint32_t>(child), "stat");
    return stat ? stat_state_letter(*stat) : std::nullopt;
  };
  // Polls up to 60000 times, 1 ms apart, until the child reports 'S', that is, until it has
  // reached pause.
  for (int i = 0; i < 60000 && state() != 'S'; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(state(), 'S');
  // Both figures are taken before the kill, so they describe the same still process.
  const auto status = sample_proc_tree(static_cast<std::uint32_t>(child));
  const auto statm = tree_resident_kib(static_cast<std::uint32_t>(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(status.has_value());
  EXPECT_GT(status->rss_kb, 0u);
  // The statm walk, at its default page size, must give the same KiB as the status VmRSS sum.
  EXPECT_EQ(statm, status->rss_kb);
}

}  // namespace
}  // namespace quorvane::agent_probe
