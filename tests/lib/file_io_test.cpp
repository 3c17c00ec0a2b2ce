#include "lib/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "lib_test_support.h"

namespace quorvane::lib {
namespace {

namespace fs = std::filesystem;

// What a reader of a state file gets for each thing planted under its name:
// a regular file is read, anything else is refused at once (a FIFO without
// a writer, /dev/zero, a directory), and so is a file past the bound.
TEST(RegularFile, OnlyARegularFileWithinTheBoundIsRead) {
  testing::TempDir dir;
  const fs::path small = dir.path() / "small";
  std::ofstream(small) << "127.0.0.1:7890\n";
  const fs::path empty = dir.path() / "empty";
  std::ofstream(empty).flush();
  const fs::path big = dir.path() / "big";
  std::ofstream(big) << std::string(17, 'x');
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero = dir.path() / "zero";
  fs::create_symlink("/dev/zero", zero);
  const fs::path link_to_small = dir.path() / "link";
  fs::create_symlink(small, link_to_small);
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);

  struct Case {
    fs::path path;
    std::optional<std::string> text;  // none: refused with `error`
    std::string error;
  } cases[] = {
      {small, std::string("127.0.0.1:7890\n"), ""},
      {empty, std::string(), ""},
      {link_to_small, std::string("127.0.0.1:7890\n"), ""},  // a link to a regular file is followed
      {big, std::nullopt, "larger than 16 bytes"},
      {fifo, std::nullopt, "not a regular file"},
      {zero, std::nullopt, "not a regular file"},
      {folder, std::nullopt, "not a regular file"},
      {dir.path() / "missing", std::nullopt, "No such file or directory"},
  };
  for (const Case& c : cases) {
    const Result<std::string> got = read_regular_file(c.path, 16);
    if (c.text) {
      ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().message;
      EXPECT_EQ(*got, *c.text) << c.path;
    } else {
      ASSERT_FALSE(got.ok()) << c.path;
      EXPECT_EQ(got.error().message, c.error) << c.path;
    }
  }
  EXPECT_EQ(read_regular_file(big, 17).value_or("refused"), std::string(17, 'x'));
  EXPECT_EQ(read_regular_file_os_error(dir.path() / "missing", 16).error().message,
            "No such file or directory (os error 2)");
  // The small-file reader: bounded, and UTF-8 only.
  EXPECT_EQ(read_small_utf8_file(small), std::optional<std::string>("127.0.0.1:7890\n"));
  EXPECT_EQ(read_small_utf8_file(fifo), std::nullopt);
  EXPECT_EQ(read_small_utf8_file(zero), std::nullopt);
  const fs::path huge = dir.path() / "huge";
  std::ofstream(huge) << std::string(kSmallFileMax + 1, 'a');
  EXPECT_EQ(read_small_utf8_file(huge), std::nullopt);
  const fs::path latin1 = dir.path() / "latin1";
  std::ofstream(latin1) << "caf\xe9";
  EXPECT_EQ(read_small_utf8_file(latin1), std::nullopt);
}

}  // namespace
}  // namespace quorvane::lib
