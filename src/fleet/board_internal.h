// Helpers shared by the board's source files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace quorvane::fleet {

// The replacement path, when one is set.
std::optional<std::filesystem::path> blackboard_path_override();

// One of the error texts of board.h with the path and the system text.
std::string board_error(std::string_view pattern, const std::filesystem::path& path, std::string_view cause);

// What a stat of the board saw: a board whose stamp did not change between
// two looks was not written in between.
struct FileStamp {
  bool exists = false;
  std::uint64_t dev = 0, ino = 0;
  std::int64_t size = 0, mtime_sec = 0, mtime_nsec = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp file_stamp(const std::filesystem::path& path);

// The ids of the board's readable entries (legacy ids included) and the
// stamp taken just before the read.
struct BoardIds {
  std::unordered_set<std::string> ids;
  FileStamp stamp;
};
BoardIds read_board_ids(const std::filesystem::path& path);

}  // namespace quorvane::fleet
