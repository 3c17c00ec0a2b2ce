// Helpers shared by the board's source files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::fleet {

// The replacement path, when one is set.
std::optional<std::filesystem::path> blackboard_path_override();

// One of the error texts of board.h with the path and the system text.
std::string board_error(std::string_view pattern, const std::filesystem::path& path, std::string_view cause);

// The current Unix time in whole seconds / milliseconds (0 before 1970).
std::uint64_t unix_seconds_now();
std::uint64_t unix_millis_now();

}  // namespace quorvane::fleet
