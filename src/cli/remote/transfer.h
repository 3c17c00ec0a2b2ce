// remote put and get: one file into a remote tab's inbox, or out of its
// folder. The name rules a test can check on their own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::cli::remote {

inline constexpr std::string_view kDefaultDownloadName = "download";

// The final component of a path, where trailing "/" and "/." do not count;
// none when the path has no final name (empty, "/", ".", a final "..") or
// when it is not valid UTF-8. A result is never empty, "." or "..", and
// holds no "/".
std::optional<std::string> final_component(std::string_view path);

// A path as messages show it: invalid UTF-8 replaced by U+FFFD.
std::string shown_path(const std::filesystem::path& path);

}  // namespace quorvane::cli::remote
