#include "cli/columns.h"

#include <gtest/gtest.h>

namespace quorvane::cli {
namespace {

// Widths count characters of UTF-8 text and bytes of anything else; a text
// wider than its column is never cut by padding.
TEST(Columns, PaddingOnEitherSide) {
  EXPECT_EQ(pad_chars("ab", 4), "ab  ");
  EXPECT_EQ(pad_chars_left("ab", 4), "  ab");
  EXPECT_EQ(pad_chars_left("\xc3\xa4", 3), "  \xc3\xa4");
  EXPECT_EQ(pad_chars_left("abcde", 3), "abcde");
  EXPECT_EQ(pad_chars("\x80\x80", 3), "\x80\x80 ");
  EXPECT_EQ(column_chars("\xc3\xa4x"), 2u);
  EXPECT_EQ(column_chars("\xc3"), 1u);
}

}  // namespace
}  // namespace quorvane::cli
