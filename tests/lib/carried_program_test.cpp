// A carried program made runnable once: from memory where the system runs
// it from there, else from a private file in a folder of this user's alone,
// and never from a file in read-only mode.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/carried_program.h"
#include "lib/file_io.h"
#include "lib/process.h"
#include "lib/process_flags.h"
#include "lib/sealed_program.h"
#include "lib_test_support.h"

namespace quorvane::lib {
namespace {

namespace fs = std::filesystem;

constexpr char kMemoryPrefix[] = "/proc/self/fd/";

bool from_memory(const std::string& path) { return path.rfind(kMemoryPrefix, 0) == 0; }

// Runs the program at `path` (a copy of /bin/true) to its end: ok when it
// ended with status 0.
Status runs(const std::string& path) {
  SpawnRequest req;
  req.program = path;
  auto ran = run_to_end(req);
  if (!ran) return ran.error();
  if (!WIFEXITED(*ran) || WEXITSTATUS(*ran) != 0) return make_error("it did not run");
  return Status::Ok();
}

class CarriedProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bytes = read_whole_file("/bin/true");
    ASSERT_TRUE(bytes);
    image_ = std::move(*bytes);
    program_.name = "qv-carried-test";
    program_.image = image_;
    program_.private_path = dir_.path() / "state" / "helper" / program_.name;
  }
  void TearDown() override { read_only_mode().store(false); }

  // Every path the loader tried, in order.
  void try_with(std::function<Status(const std::string&)> verdict) {
    program_.try_run = [this, verdict = std::move(verdict)](const std::string& path) {
      tried_.push_back(path);
      return verdict(path);
    };
  }

  testing::TempDir dir_;
  std::string image_;
  CarriedProgram program_;
  std::vector<std::string> tried_;
};

TEST_F(CarriedProgramTest, RunsFromMemoryAndWritesNoFile) {
  {
    auto sealed = seal_program("qv-carried-probe", image_, 3);
    if (!sealed || !runs(sealed->path)) GTEST_SKIP() << "this system runs no program from memory";
  }
  try_with(runs);
  auto loaded = load_carried_program(program_);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_TRUE(from_memory(*loaded)) << *loaded;
  EXPECT_EQ(tried_, std::vector<std::string>{*loaded});
  // The sealed file stays open: the path runs the program again later.
  EXPECT_TRUE(runs(*loaded));
  EXPECT_FALSE(fs::exists(program_.private_path.parent_path()));
}

TEST_F(CarriedProgramTest, WhereMemoryWillNotDoItRunsFromAPrivateFile) {
  try_with([](const std::string& path) { return from_memory(path) ? make_error("refused") : runs(path); });
  auto loaded = load_carried_program(program_);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, program_.private_path.string());
  ASSERT_EQ(tried_.size(), 2u);
  EXPECT_TRUE(from_memory(tried_[0]));
  struct stat st{};
  ASSERT_EQ(::stat(program_.private_path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(read_whole_file(program_.private_path).value_or(""), image_);
  EXPECT_FALSE(fs::exists(program_.private_path.string() + ".new"));
}

// Each way it cannot be run here says why, from memory and from the file.
TEST_F(CarriedProgramTest, WhereNothingRunsTheErrorSaysWhy) {
  struct Case {
    const char* name;
    bool read_only;
    bool folder_is_a_link;
    std::string expected;
    bool file_written;
  };
  const std::vector<Case> cases = {
      {"the file does not run either", false, false, "refused; from a file: refused", true},
      {"read-only writes no file", true, false, "refused", false},
      {"a linked folder is no folder of this user's", false, true,
       "refused; from a file: " + (dir_.path() / "state" / "helper").string() + ": not a folder of this user's", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "state");
    fs::remove_all(dir_.path() / "elsewhere");
    tried_.clear();
    fs::create_directories(dir_.path() / "state");
    if (c.folder_is_a_link) {
      fs::create_directories(dir_.path() / "elsewhere");
      fs::create_directory_symlink(dir_.path() / "elsewhere", dir_.path() / "state" / "helper");
    }
    read_only_mode().store(c.read_only);
    try_with([](const std::string&) { return make_error("refused"); });
    auto loaded = load_carried_program(program_);
    read_only_mode().store(false);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, c.expected);
    EXPECT_EQ(fs::exists(program_.private_path), c.file_written);
    if (c.read_only) {
      EXPECT_FALSE(fs::exists(program_.private_path.parent_path()));
    }
    if (c.folder_is_a_link) {
      EXPECT_TRUE(fs::is_empty(dir_.path() / "elsewhere"));
    }
  }
}

}  // namespace
}  // namespace quorvane::lib
