/*
 * Produces the OpenAPI document. fill_version swaps every version placeholder for kVersionLine.
 * openapi_document_from returns the first installed file that reads as UTF-8 text, falling back to
 * the built-in copy.
 */
#include "api_static/openapi.h"

#include <array>
#include <optional>

#include "api_static/embedded.h"
#include "lib/file_io.h"

namespace quorvane::api_static {

std::string fill_version(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t pos = 0;
  for (;;) {
    // Every occurrence is replaced; text without a placeholder is returned unchanged.
    const std::size_t at = text.find(kVersionPlaceholder, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.append(kVersionLine);
    pos = at + kVersionPlaceholder.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string openapi_document_from(std::span<const std::filesystem::path> installed, std::string_view built_in) {
  for (const std::filesystem::path& path : installed) {
    if (std::optional<std::string> text = lib::read_utf8_file(path)) return fill_version(*text);
  }
  return fill_version(built_in);
}

std::string openapi_document() {
  // The installed paths are built once on first call and reused.
  static const std::array<std::filesystem::path, std::size(kInstalledOpenApiPaths)> installed = [] {
    std::array<std::filesystem::path, std::size(kInstalledOpenApiPaths)> paths;
    for (std::size_t i = 0; i < paths.size(); ++i) paths[i] = kInstalledOpenApiPaths[i];
    return paths;
  }();
  // When no copy is built in, the fallback is empty text.
  return openapi_document_from(installed, embedded_file(kOpenApiFile).value_or(std::string_view()));
}

}  // namespace quorvane::api_static
