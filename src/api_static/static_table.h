// The static paths: answered for GET (and HEAD) before any token is looked
// at, each with its content type, cache policy and body source.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>

namespace quorvane::api_static {

inline constexpr std::string_view kCacheDay = "public, max-age=86400";
inline constexpr std::string_view kCacheWeek = "public, max-age=604800";
inline constexpr std::string_view kCacheImmutable = "public, max-age=31536000, immutable";
inline constexpr std::string_view kCacheNone = "no-cache";

// The robots text, 26 bytes.
inline constexpr std::string_view kRobotsBody = "User-agent: *\nDisallow: /\n";

enum class BodySource {
  Robots,        // kRobotsBody
  File,          // the embedded file named by `file`
  XtermScript,   // xterm_script()
  OpenApi,       // openapi_document(), built on every request
  ApiCatalog,    // written directly by write_api_catalog
};

struct StaticRow {
  std::string_view path;
  std::string_view content_type;
  std::string_view cache_control;
  BodySource source;
  std::string_view file;  // the embedded file's name for BodySource::File
};

inline constexpr std::string_view kJsType = "application/javascript; charset=utf-8";
inline constexpr std::string_view kCssType = "text/css; charset=utf-8";
inline constexpr std::string_view kPngType = "image/png";

inline constexpr StaticRow kStaticRows[] = {
    {"/robots.txt", "text/plain; charset=utf-8", kCacheDay, BodySource::Robots, {}},
    {"/site.webmanifest", "application/manifest+json; charset=utf-8", kCacheDay, BodySource::File, "site.webmanifest"},
    {"/favicon.ico", "image/x-icon", kCacheWeek, BodySource::File, "favicon.ico"},
    {"/favicon.svg", "image/svg+xml; charset=utf-8", kCacheWeek, BodySource::File, "favicon.svg"},
    {"/favicon-16x16.png", kPngType, kCacheWeek, BodySource::File, "favicon-16x16.png"},
    {"/favicon-32x32.png", kPngType, kCacheWeek, BodySource::File, "favicon-32x32.png"},
    {"/icon-192.png", kPngType, kCacheWeek, BodySource::File, "icon-192.png"},
    {"/icon-512.png", kPngType, kCacheWeek, BodySource::File, "icon-512.png"},
    {"/apple-touch-icon.png", kPngType, kCacheWeek, BodySource::File, "apple-touch-icon.png"},
    {"/apple-touch-icon-precomposed.png", kPngType, kCacheWeek, BodySource::File, "apple-touch-icon.png"},
    {"/assets/main.js", kJsType, kCacheImmutable, BodySource::File, "main.js"},
    {"/assets/main.css", kCssType, kCacheImmutable, BodySource::File, "main.css"},
    {"/assets/term-symbols.woff2", "font/woff2", kCacheImmutable, BodySource::File, "term-symbols.woff2"},
    {"/assets/xterm-6.0.0.js", kJsType, kCacheImmutable, BodySource::XtermScript, {}},
    {"/assets/xterm-6.0.0.css", kCssType, kCacheImmutable, BodySource::File, "xterm.css"},
    {"/assets/xterm-unicode11-6.0.0.js", kJsType, kCacheImmutable, BodySource::File, "addon-unicode11.js"},
    {"/openapi.yaml", "application/yaml; charset=utf-8", kCacheNone, BodySource::OpenApi, {}},
    {"/.well-known/api-catalog", "application/linkset+json", kCacheNone, BodySource::ApiCatalog, {}},
};

inline constexpr std::size_t kStaticRowCount = std::size(kStaticRows);

// The row whose path equals the normalised `path` exactly, as an index into
// kStaticRows; none for any other path.
std::optional<std::size_t> find_static_row(std::string_view path);

}  // namespace quorvane::api_static
