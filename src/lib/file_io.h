// Small whole-file helpers over POSIX calls (close-on-exec descriptors,
// EINTR retried).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace quorvane::lib {

// The whole content of a file, or nothing when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// The whole content, or the system's error text ("No such file or
// directory") when it cannot be opened or read.
Result<std::string> read_file_or_error(const std::filesystem::path& path);

// The same with the error text as the program reports system errors:
// "No such file or directory (os error 2)".
Result<std::string> read_file_os_error(const std::filesystem::path& path);

// The whole content when it is valid UTF-8, else nothing.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

// Writes `bytes` as the whole content of `path` (created with `create_mode`
// less the umask, or truncated). Errors carry the system's error text.
Status write_whole_file(const std::filesystem::path& path, std::string_view bytes, unsigned create_mode = 0666);


}  // namespace quorvane::lib
