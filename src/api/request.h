// The parsed form of one raw API request: the request line, the few header
// lines the API reads, the query keys and the body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::api {

struct ApiRequest {
  // First word of the request line as sent; HEAD (any case) becomes "GET".
  std::string method;
  // True when the request line's method was exactly "HEAD": the answer is
  // the GET answer without its body. Other spellings are plain GETs.
  bool is_head = false;
  // Target up to the first "?", trailing "/" removed (see normalise_path).
  std::string path;
  bool had_trailing_slash = false;
  std::optional<std::string> query_token;   // raw, not percent-decoded
  std::optional<std::uint64_t> lines;
  std::optional<std::uint64_t> since;
  std::optional<std::uint32_t> crc;         // hexadecimal in the query
  std::optional<std::string> name;          // percent-decoded
  std::optional<std::string> path_query;    // query key `path`, percent-decoded
  std::optional<std::string> bearer;        // as sent, case kept
  std::uint64_t content_length = 0;
  bool accepts_gzip = false;
  std::optional<std::string> if_none_match; // quotes removed
  bool accepts_html = false;
  std::string body;
  // The effective token: bearer when present, else query_token.
  std::optional<std::string> token;
};

// Where reading the head stopped, so the caller can read the body.
struct ParsedHead {
  ApiRequest request;
  std::size_t body_offset = 0;  // index in the raw text where the body starts
};

// Reads the request line and header lines of `raw` and the query of the
// target. None when the request line is not UTF-8 or has fewer than two
// words. The body is not read.
std::optional<ParsedHead> parse_request_head(std::string_view raw);

// Removes every trailing "/" of a path longer than one character; "/" stays.
// Returns whether anything was removed.
bool normalise_path(std::string& path);

// Query value of `key`: the rest of the first "&"-separated piece that begins
// with key followed by "=".
std::optional<std::string_view> query_value(std::string_view query, std::string_view key);

// Unsigned decimal with an optional leading "+"; none when empty, "+" alone,
// any other character, or above 64 bits.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

// Unsigned 32-bit hexadecimal (either case) with an optional leading "+".
std::optional<std::uint32_t> parse_u32_hex(std::string_view text);

}  // namespace quorvane::api
