// Which tab a creation made: the id a `POST /tabs` answer names.
#include "cli/new_tab.h"

#include <gtest/gtest.h>

namespace quorvane::cli {
namespace {

TEST(CreatedTabId, OnlyANonEmptyStringIdIsNamed) {
  const struct {
    const char* answer;
    std::optional<std::string> id;
  } cases[] = {
      {R"({"queued":"new","id":"3f2a0c4e-1111-4222-8333-444455556666"})", "3f2a0c4e-1111-4222-8333-444455556666"},
      {R"({"id":"x","queued":"new"})", "x"},
      {R"({"queued":"new"})", std::nullopt},
      {R"({"queued":"create"})", std::nullopt},
      {"{}", std::nullopt},
      {R"({"queued":"new","id":""})", std::nullopt},
      {R"({"queued":"new","id":7})", std::nullopt},
      {R"({"queued":"new","id":null})", std::nullopt},
      {R"(["id","x"])", std::nullopt},
      {R"({"queued":"new","id":"x"} trailing)", std::nullopt},
      {R"({"queued":"new","id":"x")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(created_tab_id(c.answer), c.id) << c.answer;
}

}  // namespace
}  // namespace quorvane::cli
