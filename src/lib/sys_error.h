// Texts of failed system calls as the program reports them: the system's
// description followed by " (os error <n>)", and the two texts of failures
// that have no error number.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace quorvane::lib {

inline constexpr std::string_view kWriteZeroText = "failed to write whole buffer";
inline constexpr std::string_view kNulInPathText = "file name contained an unexpected NUL byte";

// "No such file or directory (os error 2)".
std::string os_error_text(int err);

// Whether the path's bytes hold a NUL (no system call can take it).
bool path_has_nul(const std::filesystem::path& path);

// Writes every byte to `fd`: a short write continues with the rest, an
// interrupted call is repeated, a call that writes nothing fails with
// kWriteZeroText. Other failures carry os_error_text.
Status write_fully(int fd, std::string_view bytes);

// The one write loop: writes all of `bytes`, retrying partial writes and
// EINTR. 0 when done, the errno of a failed write, or -1 when a write wrote
// nothing.
int write_all_errno(int fd, std::string_view bytes);

// fsync, repeated when interrupted; failures carry os_error_text.
Status sync_fd(int fd);

}  // namespace quorvane::lib
