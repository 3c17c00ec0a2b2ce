// Text written from a copy of a terminal's rows is byte for byte the text
// written from the terminal itself, for every limit up to the copy's.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "term/rows_copy.h"
#include "term_export/export_text.h"
#include "term_export/screen_render.h"
#include "test_util.h"

namespace quorvane::term_export {
namespace {

// 300 coloured lines, each with a wide character and a combining mark. Every seventh line adds 40
// w's that wrap at 30 columns. An unfinished underlined prompt ends the input, so the cursor stays
// on it.
std::string styled_lines() {
  std::string s;
  for (int i = 0; i < 300; ++i) {
    s += "\x1b[3" + std::to_string(i % 8) + "m" + std::to_string(i) + "\x1b[0m \u4f60 a\u0301 ";
    if (i % 7 == 0) s += std::string(40, 'w');  // wraps at 30 columns
    s += "\r\n";
  }
  s += "\x1b[4mprompt\x1b[0m $ ";
  return s;
}

TEST(RowsCopyRender, SameTextAsTheTerminal) {
  const auto shared = testing::make_terminal(30, 6, styled_lines());
  // The lock is held across all cases, so each copy and the terminal are read in the same state.
  auto locked = shared->lock();
  const term::Terminal& t = *locked;
  struct Case {
    const char* name;
    std::size_t copied;
    std::optional<std::size_t> limit;
  };
  // copied is the row count given to copy_rows and limit is the export limit; limit_below_screen
  // asks for fewer rows than the six on screen.
  const Case cases[] = {
      {"preview_from_screen_copy", 2000, 200}, {"screen_copy", 2000, 2000}, {"preview_copy", 200, 200},
      {"limit_below_screen", 4, 4},           {"whole", 100000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const term::RowsCopy rows = term::copy_rows(t, c.copied);
    const ExportedText from_copy = export_text(rows, c.limit);
    const ExportedText from_term = export_text(t, c.limit);
    EXPECT_EQ(from_copy.text, from_term.text);
    EXPECT_EQ(from_copy.cursor, from_term.cursor);
    ASSERT_TRUE(from_copy.cursor.has_value());
    // render_screen needs a number, so having no limit becomes 100000.
    const std::size_t render_limit = c.limit.value_or(100000);
    const ScreenRender r_copy = render_screen(rows, render_limit);
    const ScreenRender r_term = render_screen(t, render_limit);
    EXPECT_EQ(r_copy.text, r_term.text);
    EXPECT_EQ(r_copy.cursor, r_term.cursor);
  }
}

}  // namespace
}  // namespace quorvane::term_export
