// Looking into folders without waiting on one that never answers, and
// without the caller's process ever entering one.
#include "lib/folder_look.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_looks.h"

namespace ql = quorvane::lib;
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

std::string fd_path(int fd) { return fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string(); }

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

fs::path fresh_root(const char* name) {
  const fs::path root = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  return root;
}


}  // namespace

TEST(FolderLook, EntersDirectoriesAndNamesWhatIsNone) {
  const fs::path root = fresh_root("qv-folder-look");
  fs::create_directories(root / "dir");
  fs::create_directory_symlink(root / "dir", root / "link");
  std::ofstream(root / "file") << "x";
  const std::string before = fs::current_path().string();
  struct Case {
    fs::path path;
    ql::FolderLook::Answer answer;
    fs::path entered;
  };
  for (const Case& c : {Case{root / "dir", ql::FolderLook::Answer::kEntered, root / "dir"},
                        Case{root / "link", ql::FolderLook::Answer::kEntered, root / "dir"},
                        Case{root / "file", ql::FolderLook::Answer::kNotDirectory, {}},
                        Case{root / "missing", ql::FolderLook::Answer::kNotDirectory, {}}}) {
    SCOPED_TRACE(c.path);
    ql::FolderLooks looks(std::string(QV_REAPER_PATH));
    const ql::FolderLook got = looks.look(c.path.string(), 60s);
    EXPECT_EQ(got.answer, c.answer);
    if (c.answer == ql::FolderLook::Answer::kEntered) {
      ASSERT_TRUE(got.dir && got.dir->valid());
      EXPECT_EQ(fd_path(got.dir->get()), c.entered.string());
    }
  }
  // The looks entered the folders in processes of their own.
  EXPECT_EQ(fs::current_path().string(), before);
  fs::remove_all(root);
}

// A look that does not answer holds no thread of ours and is a verdict on
// its own folder alone: a later look at that very folder is answered at
// once, while any other folder (one reached through a link on the same
// file system as the stuck one among them) gets a look of its own and its
// answer. Once the stuck look has ended, its folder is looked into again.
TEST(FolderLook, ALookThatDoesNotAnswerHoldsNoThreadAndAnswersOnlyForItsOwnFolder) {
  const fs::path root = fresh_root("qv-folder-verdict");
  fs::create_directories(root / "plain");
  fs::create_directories(root / "target");
  fs::create_directory_symlink(root / "target", root / "link");
  const std::string stuck = (root / "link" / "work").string();
  quorvane::test_support::FakeLooks hung;
  std::size_t real = 0;
  ql::FolderLooks looks({[&](const std::string& path) -> ql::Result<ql::UniqueFd> {
    if (path.find("/link/") != std::string::npos) return hung.start(path);
    ++real;
    return ql::start_look_process(QV_REAPER_PATH, path);
  }});

  const std::size_t threads = thread_count();
  const auto first = looks.start(stuck, std::chrono::steady_clock::now() + 20ms);
  EXPECT_EQ(thread_count(), threads) << "a look is no thread of ours";
  EXPECT_EQ(first->result().answer, ql::FolderLook::Answer::kNoAnswer);
  ASSERT_EQ(hung.count(), 1u);

  // The same folder, however its path is spelled: answered at once.
  for (const std::string& again : {stuck, stuck + "/", (root / "link" / "." / "work").string()}) {
    SCOPED_TRACE(again);
    const auto pending = looks.start(again, std::chrono::steady_clock::now() + 3600s);
    EXPECT_TRUE(pending->settled());
    EXPECT_EQ(pending->result().answer, ql::FolderLook::Answer::kNoAnswer);
  }
  EXPECT_EQ(hung.count(), 1u);

  // Other folders: their own looks and answers.
  const ql::FolderLook plain = looks.look((root / "plain").string(), 3600s);
  EXPECT_EQ(plain.answer, ql::FolderLook::Answer::kEntered);
  EXPECT_EQ(real, 1u);
  const auto other = looks.start((root / "link" / "other").string(), std::chrono::steady_clock::now() + 3600s);
  EXPECT_FALSE(other->settled());
  EXPECT_EQ(hung.count(), 2u);

  // The stuck looks end: their folder is looked into afresh.
  hung.release();
  EXPECT_EQ(other->result().answer, ql::FolderLook::Answer::kNoAnswer);
  const auto after = looks.start(stuck, std::chrono::steady_clock::now() + 3600s);
  EXPECT_EQ(hung.count(), 3u);
  EXPECT_FALSE(after->settled());
  hung.release();
  EXPECT_EQ(after->result().answer, ql::FolderLook::Answer::kNoAnswer);
  fs::remove_all(root);
}

// Where no look can be made, the look answers "no answer" at once, never
// looking on the caller.
TEST(FolderLook, ALookThatCannotBeStartedAnswersAtOnce) {
  ql::FolderLooks without_program(std::nullopt);
  ql::FolderLooks refused({[](const std::string&) -> ql::Result<ql::UniqueFd> { return ql::make_error("refused"); }});
  ql::FolderLooks gone({[](const std::string& path) { return ql::start_look_process("/nonexistent/look", path); }});
  for (ql::FolderLooks* looks : {&without_program, &refused, &gone}) {
    const auto pending = looks->start("/", std::chrono::steady_clock::now() + 3600s);
    EXPECT_TRUE(pending->settled());
    EXPECT_EQ(pending->result().answer, ql::FolderLook::Answer::kNoAnswer);
  }
}
