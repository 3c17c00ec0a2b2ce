/*
 * Checks that env_text returns nothing for an unset variable, the exact text when set, and nothing
 * when the value's bytes are not UTF-8.
 */
#include "lib/env_text.h"

#include <gtest/gtest.h>

#include "lib_test_support.h"

namespace quorvane::lib {
namespace {

TEST(EnvText, SetAndUtf8OrNothing) {
  constexpr const char* kName = "QV_ENV_TEXT_TEST";
  testing::ScopedEnv env;
  env.unset(kName);
  EXPECT_EQ(env_text(kName), std::nullopt);
  // A variable set to empty still counts as set: it yields an empty string, not nothing.
  env.set(kName, "");
  EXPECT_EQ(env_text(kName), std::optional<std::string>(""));
  env.set(kName, "tab \xc3\xa4");
  EXPECT_EQ(env_text(kName), std::optional<std::string>("tab \xc3\xa4"));
  env.set(kName, "bad \xff");
  EXPECT_EQ(env_text(kName), std::nullopt);
}

}  // namespace
}  // namespace quorvane::lib
