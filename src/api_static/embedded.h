// The files built into the executable: every file of assets/ under its path
// relative to that folder ("openapi.yaml"), and the three browser terminal
// files under the names "xterm.js", "xterm.css" and "addon-unicode11.js".
// The bytes are read-only data of the program and live as long as it does.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace quorvane::api_static {

struct EmbeddedFile {
  std::string_view name;
  std::string_view bytes;
};

// Every embedded file, in build order (defined in the generated source).
std::span<const EmbeddedFile> embedded_files();

// The bytes of the embedded file `name`; none when no such file was built in.
std::optional<std::string_view> embedded_file(std::string_view name);

}  // namespace quorvane::api_static
