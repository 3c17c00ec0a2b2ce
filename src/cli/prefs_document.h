// The preferences file as a generic JSON object, for the commands that edit
// single members of it without going through the typed record: every member
// they do not name is kept as it is. Writes go through the crash-safe
// preferences writer; a file that exists but does not parse is never
// replaced.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "lib/result.h"
#include "model/json_value.h"

namespace quorvane::cli {

// Whether the file's metadata can be read (any failure counts as absent).
bool prefs_file_exists(const std::filesystem::path& path);

// The file's text; nothing when it does not exist; the system's error text
// when it exists but cannot be read.
lib::Result<std::optional<std::string>> read_prefs_text(const std::filesystem::path& path);

// Writes `doc` as pretty JSON (two-space indent, members in byte order, no
// final line feed) over the file, crash-safely, creating missing parent
// directories first. The error is the system's error text alone.
lib::Status write_prefs_document(const std::filesystem::path& path, const model::JsonValue& doc);

}  // namespace quorvane::cli
