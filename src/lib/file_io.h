// Small whole-file helpers over POSIX calls (close-on-exec descriptors,
// EINTR retried).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "lib/unique_fd.h"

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

// Reading the files the daemon keeps and its clients read (tokens, the
// API's address files, saved tabs, settings): only a regular file of at
// most `max_bytes` is read. Anything else planted under the name, itself or
// behind a symbolic link (a FIFO, /dev/zero, a directory), is refused at
// once: it is never waited on for a writer nor read without end. Errors:
// the system's error text ("No such file or directory"), kNotRegularFile,
// or kLargerThanFormat with the bound.
inline constexpr std::string_view kNotRegularFile = "not a regular file";
inline constexpr std::string_view kLargerThanFormat = "larger than {} bytes";
Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// The same with the system's error text as the program reports system
// errors: "No such file or directory (os error 2)".
Result<std::string> read_regular_file_os_error(const std::filesystem::path& path, std::uint64_t max_bytes);

// A regular file opened now and read later through its descriptor: what is
// read is the file that had the name at the open, whatever is renamed,
// removed or written in its place meanwhile. None when nothing can be
// opened under the name or it is no regular file (never waited on).
std::optional<UniqueFd> open_regular_file(const std::filesystem::path& path);
// The same, telling nothing under the name (none) from something that
// could not be opened as a regular file (an error: kNotRegularFile or the
// system's error text).
Result<std::optional<UniqueFd>> open_regular_file_if_any(const std::filesystem::path& path);

// The bound of the small files: a token, an address, a URL, a filter.
inline constexpr std::uint64_t kSmallFileMax = 65536;

// read_regular_file of at most kSmallFileMax bytes, when it is valid UTF-8;
// else nothing.
std::optional<std::string> read_small_utf8_file(const std::filesystem::path& path);

// Writes `bytes` as the whole content of `path` (created with `create_mode`
// less the umask, or truncated). Errors carry the system's error text.
Status write_whole_file(const std::filesystem::path& path, std::string_view bytes, unsigned create_mode = 0666);


}  // namespace quorvane::lib
