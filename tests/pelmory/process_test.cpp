/*
 * Tests read_process, child_pids and tree_cpu_ticks against a temporary /proc-like tree built by
 * TreeFixture. read_process reads a stat line and the optional cmdline, cwd and io files of one
 * pid. child_pids reads a task children file. tree_cpu_ticks adds user and system ticks over a pid
 * and its descendants. The cases cover names holding parentheses, malformed or missing files, a
 * saturating I/O sum, and child lists that repeat ids or name an ancestor.
 */
#include "pelmory/process.h"

#include <gtest/gtest.h>

#include "tree_fixture.h"

namespace pelmory {
namespace {

using testing::TreeFixture;

TEST(ReadProcess, EveryFigureOfALiveLookingProcess) {
  TreeFixture fx;
  fx.process(42, "bash", 7, 30, 12);
  // The words are separated by NUL bytes. The empty word between the two NULs does not appear in
  // the result, which leaves three words.
  fx.write("42/cmdline", std::string("bash\0-l\0\0x\0", 11));
  // io_bytes is read_bytes plus write_bytes, 4096 + 100 = 4196. rchar, wchar and
  // cancelled_write_bytes do not change it, and the plus before 100 is accepted.
  fx.write("42/io", "rchar: 9\nwchar: 9\nread_bytes: 4096\nwrite_bytes: +100\ncancelled_write_bytes: 50\n");
  std::filesystem::create_symlink("/home/u/work", fx.root() / "42/cwd");
  const auto p = read_process("42", fx.root());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->parent_pid, 7u);
  EXPECT_EQ(p->name, "bash");
  // cpu_ticks is user plus system time from the stat line: 30 + 12.
  EXPECT_EQ(p->cpu_ticks, 42u);
  EXPECT_EQ(p->cmdline, (std::vector<std::string>{"bash", "-l", "x"}));
  EXPECT_EQ(p->cwd, "/home/u/work");
  EXPECT_EQ(p->io_bytes, 4196u);
}

TEST(ReadProcess, OptionalFiguresAbsentOrNeutral) {
  TreeFixture fx;
  fx.process(5, "sh", 1, 1, 1);
  const auto p = read_process("5", fx.root());
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->cmdline.empty());
  EXPECT_EQ(p->cwd, std::nullopt);
  EXPECT_EQ(p->io_bytes, std::nullopt);

  fx.write("5/io", "read_bytes: 18446744073709551615\nwrite_bytes: 5\n");
  EXPECT_EQ(read_process("5", fx.root())->io_bytes, 18446744073709551615u);  // saturates
  fx.write("5/io", "read_bytes: lots\nwrite_bytes: 5\n");
  // The unparsable read_bytes counts as absent rather than failing the file, so only write_bytes
  // (5) remains.
  EXPECT_EQ(read_process("5", fx.root())->io_bytes, 5u);
  fx.write("5/cmdline", "\xFF\xFE");  // not UTF-8: no words
  EXPECT_TRUE(read_process("5", fx.root())->cmdline.empty());
}

TEST(ReadProcess, NameHoldingParenthesesKeepsTheFields) {
  TreeFixture fx;
  // These names parse right only if the fields are taken after the last ')' in the line, not the
  // first. The expected tick sums are 4 + 5 = 9 and 6 + 7 = 13.
  fx.process(9, "a) (b", 3, 4, 5);
  fx.process(10, "x (y) z", 3, 6, 7);
  const auto a = read_process("9", fx.root());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "a) (b");
  EXPECT_EQ(a->parent_pid, 3u);
  EXPECT_EQ(a->cpu_ticks, 9u);
  const auto b = read_process("10", fx.root());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->name, "x (y) z");
  EXPECT_EQ(b->cpu_ticks, 13u);
}

TEST(ReadProcess, MalformedStatLinesGiveNothing) {
  struct Case {
    const char* stat;
    bool result;
  };
  // User and system time are the 14th and 15th words of the line, counting the pid and the name. A
  // line is accepted only if the parent, user time and system time are all unsigned numbers, with
  // the parent within 32 bits.
  const Case cases[] = {
      {"1 (a) S 2 0 0 0 0 0 0 0 0 0 4 5", true},        // exactly 13 fields
      {"1 (a) S 2 0 0 0 0 0 0 0 0 0 4", false},         // 12 fields
      {"1 a) S 2 0 0 0 0 0 0 0 0 0 4 5", false},        // no "("
      {"1 (a S 2 0 0 0 0 0 0 0 0 0 4 5", false},        // no ")"
      {"1 )a( S 2 0 0 0 0 0 0 0 0 0 4 5", false},       // no ")" after the "("
      {"1 (a) S x 0 0 0 0 0 0 0 0 0 4 5", false},       // parent
      {"1 (a) S 2 0 0 0 0 0 0 0 0 0 -4 5", false},      // user time
      {"1 (a) S 2 0 0 0 0 0 0 0 0 0 4 5x", false},      // system time
      {"1 (a) S 4294967296 0 0 0 0 0 0 0 0 0 4 5", false},  // parent beyond 32 bits
      {"1 (a)", false},
  };
  for (const auto& c : cases) {
    // A fresh tree per case, so no stat file from an earlier case is left behind.
    TreeFixture fx;
    fx.write("1/stat", c.stat);
    EXPECT_EQ(read_process("1", fx.root()).has_value(), c.result) << c.stat;
  }
  TreeFixture fx;
  EXPECT_EQ(read_process("1", fx.root()), std::nullopt);  // gone
}

TEST(ChildPids, WordsThatAreIds) {
  TreeFixture fx;
  // Only words that parse as 32-bit ids are kept. "x", "-15" and 4294967296 are skipped, "+14" is
  // kept, and a tab separates words as a space does.
  fx.children_of(3, "12 13 x +14\t-15 4294967296\n");
  EXPECT_EQ(child_pids(3, fx.root()), (std::vector<std::uint32_t>{12, 13, 14}));
  // A pid with no children file gives an empty list.
  EXPECT_TRUE(child_pids(4, fx.root()).empty());
}

TEST(TreeCpuTicks, SumsTheWholeTreeDepthFirst) {
  TreeFixture fx;
  fx.process(100, "bash", 1, 10, 5, "101 102\n");
  fx.process(101, "make", 100, 1, 1, "103");
  fx.process(102, "sleep", 100, 0, 0);
  fx.process(103, "cc", 101, 100, 20);
  // Pid 103 is reached only through 101, so the walk has to descend below direct children. Its 100
  // + 20 = 120 ticks are counted.
  EXPECT_EQ(tree_cpu_ticks(100, fx.root()), 15u + 2u + 0u + 120u);
  // Starting at 101 counts only its subtree: 1 + 1 + 100 + 20 = 122.
  EXPECT_EQ(tree_cpu_ticks(101, fx.root()), 122u);
}

TEST(TreeCpuTicks, GoneRootCountsItsListedChildren) {
  TreeFixture fx;
  fx.children_of(200, "201 202");  // the stat file is gone
  fx.process(201, "a", 200, 3, 4);
  // 202 is gone entirely: it contributes nothing.
  EXPECT_EQ(tree_cpu_ticks(200, fx.root()), 7u);
  // A pid with neither a stat file nor a children file gives 0 rather than failing.
  EXPECT_EQ(tree_cpu_ticks(999, fx.root()), 0u);
}

TEST(TreeCpuTicks, ReusedIdsCannotMakeTheWalkLoop) {
  TreeFixture fx;
  // A child list naming an ancestor and a process listed twice, as a pid
  // reused during the walk can make it look.
  fx.process(300, "bash", 1, 1, 0, "301 301");
  fx.process(301, "sh", 300, 2, 0, "300 302");
  fx.process(302, "x", 301, 4, 0, "301");
  // The result is 1 + 2 + 4 = 7. Each pid is counted once, even though 301 is listed twice and 300
  // and 301 reappear as descendants.
  EXPECT_EQ(tree_cpu_ticks(300, fx.root()), 7u);
}

}  // namespace
}  // namespace pelmory
