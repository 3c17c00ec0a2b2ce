/*
 * Tests how a table of folder styles is matched against a working directory: the longest key
 * matching as a whole-folder prefix wins, trailing slashes on keys and cwd are ignored, equal
 * lengths go to the later key, and a process-wide table set by set_folder_styles is read by
 * folder_style_for.
 */
#include "storage/folder_styles.h"

#include <gtest/gtest.h>

namespace quorvane::storage {
namespace {

using model::FolderStyle;
using model::FolderStyleMap;

std::optional<std::string> badge_for(const FolderStyleMap& table, std::string_view cwd) {
  auto s = match_folder_style(table, cwd);
  if (!s) return std::nullopt;
  return s->badge.value_or("<none>");
}

TEST(FolderStyles, LongestTrimmedPrefixWins) {
  FolderStyleMap table = {
      {"/home/u", FolderStyle{"#111111", "U"}},
      {"/home/u/work/", FolderStyle{"#222222", "W"}},
      {"/home/u/work/x", FolderStyle{{}, "X"}},
  };
  EXPECT_EQ(badge_for(table, "/home/u/work/x/y"), "X");
  EXPECT_EQ(badge_for(table, "/home/u/work/xy"), "W");  // a prefix must end at a "/"
  EXPECT_EQ(badge_for(table, "/home/u/work"), "W");
  // Extra trailing slashes on the cwd are trimmed, so this still reaches the "W" entry.
  EXPECT_EQ(badge_for(table, "/home/u/work///"), "W");
  EXPECT_EQ(badge_for(table, "/home/u"), "U");
  EXPECT_EQ(badge_for(table, "/home/uv"), std::nullopt);
  EXPECT_EQ(badge_for(table, "/home"), std::nullopt);
}

TEST(FolderStyles, EqualLengthsLaterPathWins) {
  FolderStyleMap table = {{"/a", FolderStyle{{}, "plain"}}, {"/a/", FolderStyle{{}, "slash"}}};
  // Both keys trim to "/a", an equal length, so the tie goes to "/a/".
  EXPECT_EQ(badge_for(table, "/a/b"), "slash");
  FolderStyleMap root = {{"/", FolderStyle{{}, "root"}}};
  // The root key matches only a cwd that trims to "/", never a deeper folder.
  EXPECT_EQ(badge_for(root, "/srv"), std::nullopt);
  EXPECT_EQ(badge_for(root, "/"), "root");
  EXPECT_EQ(badge_for(root, "//"), "root");
}

TEST(FolderStyles, ProcessWideTable) {
  set_folder_styles({{"/w", FolderStyle{"#123456", {}}}});
  EXPECT_EQ(folder_style_for(std::string("/w/p")), (FolderStyle{"#123456", {}}));
  // Without a cwd there is nothing to match.
  EXPECT_EQ(folder_style_for(std::nullopt), std::nullopt);
  // The table is shared by the whole process, so clearing it removes every match.
  set_folder_styles({});
  EXPECT_EQ(folder_style_for(std::string("/w/p")), std::nullopt);
}

}  // namespace
}  // namespace quorvane::storage
