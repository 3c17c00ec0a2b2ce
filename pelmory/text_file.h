// Files read "as text": the whole content, which must be valid UTF-8.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace pelmory {

inline constexpr std::string_view kNotUtf8Text = "file content is not valid UTF-8";

// The content, or the display text of the failure: the system's error text,
// or kNotUtf8Text.
quorvane::lib::Result<std::string> read_text_or_error(const std::filesystem::path& path);

// The content, or nothing on any failure.
std::optional<std::string> read_text(const std::filesystem::path& path);

}  // namespace pelmory
