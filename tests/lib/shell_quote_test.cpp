/*
 * Checks shell_quote against a table: every result is wrapped in single quotes, each embedded
 * quote becomes '\'' and nothing inside, such as $( ) or backticks, stays live.
 */
#include "lib/shell_quote.h"

#include <gtest/gtest.h>

namespace quorvane::lib {
namespace {

TEST(ShellQuote, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", "''"},
      {"Terminal 2", "'Terminal 2'"},
      {"it's", "'it'\\''s'"},
      {"it's done", "'it'\\''s done'"},
      {"''", "''\\'''\\'''"},
      {"$(rm -rf /); `x`", "'$(rm -rf /); `x`'"},
  };
  for (const Case& c : cases) EXPECT_EQ(shell_quote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quorvane::lib
