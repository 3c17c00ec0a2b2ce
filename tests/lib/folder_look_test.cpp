// Looking into folders without waiting on one that never answers.
#include "lib/folder_look.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace ql = quorvane::lib;
namespace fs = std::filesystem;

namespace {

std::string fd_path(int fd) { return fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string(); }

}  // namespace

TEST(FolderLook, EntersDirectoriesAndNamesWhatIsNone) {
  const fs::path root = fs::temp_directory_path() / ("qv-folder-look-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "dir");
  std::ofstream(root / "file") << "x";
  const std::string before = fs::current_path().string();
  struct Case {
    fs::path path;
    ql::FolderLook::Answer answer;
  };
  for (const Case& c : {Case{root / "dir", ql::FolderLook::Answer::kEntered},
                        Case{root / "file", ql::FolderLook::Answer::kNotDirectory},
                        Case{root / "missing", ql::FolderLook::Answer::kNotDirectory}}) {
    SCOPED_TRACE(c.path);
    ql::FolderLooks looks;
    const ql::FolderLook got = looks.look(c.path.string(), std::chrono::seconds(60));
    EXPECT_EQ(got.answer, c.answer);
    if (c.answer == ql::FolderLook::Answer::kEntered) {
      ASSERT_TRUE(got.dir && got.dir->valid());
      EXPECT_EQ(fd_path(got.dir->get()), c.path.string());
    }
  }
  // The looks entered the folder in a directory of their own.
  EXPECT_EQ(fs::current_path().string(), before);
  fs::remove_all(root);
}

TEST(FolderLook, ALookThatDoesNotAnswerHoldsNoOneAndItsMountIsAnsweredAtOnceUntilItComesBack) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> hung_calls{0};
  ql::FolderLooks looks({[&, released](const std::string& path) {
                           if (path.starts_with("/hung")) {
                             ++hung_calls;
                             released.wait();
                           }
                           return ql::FolderLook{ql::FolderLook::Answer::kNotEntered, nullptr};
                         },
                         [](const std::string& path) { return std::string(path.starts_with("/hung") ? "/hung" : "/"); }});
  EXPECT_EQ(looks.look("/hung/a", std::chrono::milliseconds(20)).answer, ql::FolderLook::Answer::kNoAnswer);
  // Another folder of that mount: answered at once, with no thread more.
  auto pending = looks.start("/hung/b", std::chrono::steady_clock::now() + std::chrono::hours(1));
  ASSERT_TRUE(pending->settled());
  EXPECT_EQ(pending->result().answer, ql::FolderLook::Answer::kNoAnswer);
  EXPECT_EQ(hung_calls.load(), 1);
  // Another mount answers.
  EXPECT_EQ(looks.look("/elsewhere", std::chrono::seconds(60)).answer, ql::FolderLook::Answer::kNotEntered);
  // Once the look comes back, that mount is looked into again.
  release.set_value();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (looks.look("/hung/c", std::chrono::seconds(60)).answer == ql::FolderLook::Answer::kNoAnswer) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(hung_calls.load(), 2);
}

TEST(FolderLook, MountPointIsTheLongestThatHoldsThePath) {
  EXPECT_EQ(ql::mount_point_of("/"), "/");
  EXPECT_EQ(ql::mount_point_of("/proc/self/../self/status"), "/proc");
  EXPECT_EQ(ql::mount_point_of("/procfoo"), "/");
}
