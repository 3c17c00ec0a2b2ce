/*
 * Tests render_screen and render_sgr_text. Both write screen and history rows one per row, with a
 * newline after each, SGR escapes written as export_text writes them, and a cursor given as row
 * and column.
 */
#include "term_export/screen_render.h"

#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace quorvane::term_export {
namespace {

using testing::make_terminal;
using testing::numbered_lines;

std::size_t count_lines(const std::string& s) {
  std::size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

TEST(RenderSgrText, BlankScreenIsNone) {
  // A screen whose only line was erased counts as blank.
  EXPECT_FALSE(render_sgr_text("", 80, 24).has_value());
  EXPECT_FALSE(render_sgr_text("abc\r\x1b[2K   \r\n", 80, 24).has_value());
}

TEST(RenderSgrText, LargeReplayKeepsTwiceTheRows) {
  const auto r = render_sgr_text(numbered_lines(0, 500), 100, 30);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(count_lines(*r), 60u);
  std::string expected;
  for (int i = 440; i < 500; ++i) expected += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(*r, expected);
}

TEST(RenderSgrText, EmptyRowsAreKept) {
  const auto r = render_sgr_text("\x1b[31mred\x1b[0m\r\n\r\nx", 10, 4);
  ASSERT_TRUE(r.has_value());
  // All four rows are written, the empty ones too.
  EXPECT_EQ(*r, "\x1b[31mred\x1b[39m\n\nx\n\n");
}

TEST(RenderScreen, WrappedLineIsTwoRows) {
  auto t = make_terminal(10, 3, "abcdefghijKLM");
  const ScreenRender r = render_screen(*t, kScreenRenderRows);
  // Rows are not joined: the wrapped row ends with a reset, and the cursor is on row 1.
  EXPECT_EQ(r.text, "abcdefghij\x1b[0m\nKLM\n\n");
  EXPECT_EQ(r.cursor, (ScreenCursor{1, 3}));
}

TEST(RenderScreen, OnlyPlainSpacesAreTrimmed) {
  // A no-break space stays; a wrapped row's trailing spaces go.
  auto t = make_terminal(10, 2, "a\xc2\xa0  \r\n");
  EXPECT_EQ(render_screen(*t, kScreenRenderRows).text, "a\xc2\xa0\n\n");
  auto w = make_terminal(4, 2, "ab  c");
  EXPECT_EQ(render_screen(*w, kScreenRenderRows).text, "ab  \x1b[0m\nc\n");
  auto s = make_terminal(4, 2, "ab    ");  // the spaces fill the row and wrap
  EXPECT_EQ(render_screen(*s, kScreenRenderRows).text, "ab  \x1b[0m\n\n");
}

TEST(RenderScreen, HistoryBoundedByTheLimit) {
  // 5024 lines on 24 rows: 5000 history rows.
  auto t = make_terminal(80, 24, numbered_lines(0, 5024));
  const ScreenRender r = render_screen(*t, kScreenRenderRows);
  EXPECT_EQ(count_lines(r.text), 2000u);
  EXPECT_EQ(r.text.substr(0, 10), "line 3024\n");
  EXPECT_EQ(r.cursor, (ScreenCursor{1976 + 23, 9}));
}

TEST(RenderScreen, ColoursWrittenAsInTheExport) {
  auto t = make_terminal(20, 2, "\x1b[1;31mA\x1b[22mB\x1b[0m \x1b[48;2;10;20;30mX\x1b[0m");
  EXPECT_EQ(render_screen(*t, kScreenRenderRows).text,
            "\x1b[1;31mA\x1b[0;31mB\x1b[39m \x1b[48;2;10;20;30mX\x1b[49m\n\n");
}

}  // namespace
}  // namespace quorvane::term_export
