// The daemon carries the reaper program of its own build, byte for byte.
#include <gtest/gtest.h>

#include "tab_reaper/image.h"
#include "lib/file_io.h"

TEST(TabReaperImage, IsTheBuiltReaperProgram) {
  const auto built = quorvane::lib::read_whole_file(QV_REAPER_PATH);
  ASSERT_TRUE(built);
  ASSERT_FALSE(built->empty());
  EXPECT_TRUE(quorvane::tab_reaper::program_image() == *built);
}
