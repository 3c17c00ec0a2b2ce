/*
 * Tests how the transcript of an agent process is located. project_folder_name turns a working
 * directory into a folder name. find_agent_transcript reads the pid's cwd link, looks in
 * <home>/.claude/projects/<folder>, and returns the path, session id, cwd and pid of the newest
 * matching file. TranscriptTest links pid 300's cwd to work.dir and sets file times by hand.
 */
#include "agent_probe/transcript_location.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "proc_fixture.h"

namespace quorvane::agent_probe {
namespace {

using testing::ProcFixture;
namespace fs = std::filesystem;

// Each character that is not kept becomes exactly one dash. The two-byte "ë" gives one dash, not
// two, and so does the lone invalid byte \xff.
TEST(ProjectFolderName, EveryOtherCharacterIsOneDash) {
  EXPECT_EQ(project_folder_name("/home/ada/src/app_x"), "-home-ada-src-app-x");
  EXPECT_EQ(project_folder_name("/srv/my.app/x y"), "-srv-my-app-x-y");
  EXPECT_EQ(project_folder_name("/home/zo\xc3\xab"), "-home-zo-");
  EXPECT_EQ(project_folder_name("/a\xff" "b"), "-a-b");
}

class TranscriptTest : public ::testing::Test {
 protected:
  // The folder name comes from work_, so the dot in "work.dir" goes through the same mapping. Pid
  // 301 gets no cwd link.
  void SetUp() override {
    home_ = fx_.root() / "home";
    work_ = fx_.root() / "work.dir";
    fs::create_directories(work_);
    fx_.cwd(300, work_);
    folder_ = home_ / ".claude" / "projects" / project_folder_name(work_);
  }
  // Both access and modification times are set to sec/nsec, so file order depends on these numbers
  // and not on when the test wrote the files.
  void file(const std::string& name, long sec, long nsec = 0) {
    fs::create_directories(folder_);
    std::ofstream(folder_ / name) << "{}\n";
    struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ::utimensat(AT_FDCWD, (folder_ / name).c_str(), times, AT_SYMLINK_NOFOLLOW);
  }

  ProcFixture fx_;
  fs::path home_, work_, folder_;
};

// b.jsonl (2000 s + 5 ns) beats f.jsonl (2000 s + 4 ns), so nanoseconds decide. The newer c.JSONL,
// d.json, e.jsonl.bak and ".jsonl" are not taken: the suffix is matched by case and an empty stem
// is skipped. session_id is the name without ".jsonl".
TEST_F(TranscriptTest, NewestJsonlWins) {
  file("a.jsonl", 1000);
  file("b.jsonl", 2000, 5);
  file("c.JSONL", 3000);
  file("d.json", 3000);
  file("e.jsonl.bak", 3000);
  file(".jsonl", 3000);
  file("f.jsonl", 2000, 4);
  const auto loc = find_agent_transcript(300, home_, ProcFs(fx_.root()));
  ASSERT_TRUE(loc.has_value());
  EXPECT_EQ(loc->session_id, "b");
  EXPECT_EQ(loc->path, folder_ / "b.jsonl");
  EXPECT_EQ(loc->cwd, work_);
  EXPECT_EQ(loc->agent_pid, 300u);
}

// Each step adds one missing piece: first the folder, then a non-.jsonl file. Last, pid 301 lacks
// a cwd link even though a candidate file exists.
TEST_F(TranscriptTest, NothingWithoutFolderOrCandidates) {
  EXPECT_EQ(find_agent_transcript(300, home_, ProcFs(fx_.root())), std::nullopt);
  fs::create_directories(folder_);
  EXPECT_EQ(find_agent_transcript(300, home_, ProcFs(fx_.root())), std::nullopt);
  file("notes.txt", 1);
  EXPECT_EQ(find_agent_transcript(300, home_, ProcFs(fx_.root())), std::nullopt);
  // No working directory for the process.
  file("s.jsonl", 1);
  EXPECT_EQ(find_agent_transcript(301, home_, ProcFs(fx_.root())), std::nullopt);
}

// HOME is restored before any ASSERT, because a failing assertion returns at once and would leave
// the variable changed for later tests.
TEST_F(TranscriptTest, HomeFromTheEnvironment) {
  file("s1.jsonl", 5);
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  ::setenv("HOME", home_.c_str(), 1);
  const auto loc = find_agent_transcript(300, ProcFs(fx_.root()));
  ::unsetenv("HOME");
  const auto none = find_agent_transcript(300, ProcFs(fx_.root()));
  if (old) ::setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(loc.has_value());
  EXPECT_EQ(loc->session_id, "s1");
  EXPECT_EQ(none, std::nullopt);
}

}  // namespace
}  // namespace quorvane::agent_probe
