// The API description served at /openapi.yaml: an installed copy when one is
// readable, else the one built in, with its version line filled in.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::api_static {

// Where installed copies are looked for, in order, on every request.
inline constexpr std::string_view kInstalledOpenApiPaths[] = {
    "/usr/share/doc/quorvane/openapi.yaml",
    "/usr/share/doc/quorvane-headless/openapi.yaml",
};

// The name of the built-in copy among the embedded files.
inline constexpr std::string_view kOpenApiFile = "openapi.yaml";

// The placeholder version line of the document and what replaces it.
inline constexpr std::string_view kVersionPlaceholder = "version: 0.0.0";
inline constexpr std::string_view kVersionLine = "version: " QV_VERSION;

// Every occurrence of kVersionPlaceholder in `text` replaced by kVersionLine.
std::string fill_version(std::string_view text);

// The first of `installed` that can be read whole and is UTF-8 (a missing,
// unreadable or non-UTF-8 copy passes to the next), else `built_in`, with
// the version filled in. Nothing is cached.
std::string openapi_document_from(std::span<const std::filesystem::path> installed, std::string_view built_in);

// openapi_document_from over kInstalledOpenApiPaths and the embedded copy.
std::string openapi_document();

}  // namespace quorvane::api_static
