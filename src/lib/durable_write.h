// Replacing a file's content durably, for files holding secrets: the new
// content is written to a unique temporary file of mode 0600 beside the
// target, synced, renamed over the target and the directory synced. Until
// the rename the old file stays as it was; a link at the target's name is
// replaced, never followed.
#pragma once

#include <filesystem>
#include <string_view>

#include "lib/result.h"
#include "lib/sys_error.h"

namespace quorvane::lib {

inline constexpr std::string_view kNulInFileName = kNulInPathText;
inline constexpr std::string_view kShortWrite = kWriteZeroText;

// How a failure reads: "<step>: <system error text>" ("create: Read-only
// file system"), or the system's text alone for messages that have their own
// context.
enum class DurableErrorText { kWithStep, kSystemOnly };

// Errors carry the failing step's system error text. On failure the
// temporary file is removed and the target is untouched.
Status write_file_durable(const std::filesystem::path& path, std::string_view bytes,
                          DurableErrorText form = DurableErrorText::kWithStep);

// Writes every byte to `fd`, retrying interrupted and partial writes; a write
// that writes nothing fails with kShortWrite.
Status write_all(int fd, std::string_view bytes);

// A name for a temporary file beside `name`: ".<name>.<16 hex digits>.tmp"
// with random digits. A name too long for that to fit in 255 bytes is cut
// at a UTF-8 character boundary first, so the result never exceeds 255.
std::string unique_temp_name(std::string_view name);

}  // namespace quorvane::lib
