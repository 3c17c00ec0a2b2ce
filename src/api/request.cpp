/*
 * Turns a raw request head into an ApiRequest. parse_request_head reads the request line first,
 * then matches each header line against lower-cased prefixes until a blank or non-UTF-8 line. It
 * then splits the request line into method and target and parses the target's query keys. It also
 * records where the body starts. The number parsers, query_value and normalise_path are exported
 * for other use as well.
 */
#include "api/request.h"

#include <vector>

#include "api/text_util.h"
#include "lib/utf8.h"

namespace quorvane::api {
namespace {

// Header prefixes, matched against the lower-cased line. Values are read
// from the lower-cased copy too, except the bearer token, which keeps its
// case: a token is compared byte for byte.
constexpr std::string_view kBearerPrefix = "authorization: bearer ";
constexpr std::string_view kContentLengthPrefix = "content-length: ";
constexpr std::string_view kAcceptEncodingPrefix = "accept-encoding: ";
constexpr std::string_view kIfNoneMatchPrefix = "if-none-match: ";
constexpr std::string_view kAcceptPrefix = "accept: ";

// Reads one line up to and including its LF (or to the end of the text).
std::string_view read_line(std::string_view raw, std::size_t& pos) {
  if (pos >= raw.size()) return {};
  const std::size_t nl = raw.find('\n', pos);
  // The LF stays inside the returned line and callers trim it. For example, the first line of "GET
  // / HTTP/1.1\r\nhost: x" is "GET / HTTP/1.1\r\n".
  const std::size_t end = (nl == std::string_view::npos) ? raw.size() : nl + 1;
  std::string_view line = raw.substr(pos, end - pos);
  pos = end;
  return line;
}

// Splits on runs of ASCII whitespace, so leading, trailing or doubled spaces give no empty words.
// For example, " GET  /x " gives "GET" and "/x".
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_ascii_space(s[i])) ++i;
    const std::size_t b = i;
    while (i < s.size() && !is_ascii_space(s[i])) ++i;
    if (i > b) words.push_back(s.substr(b, i - b));
  }
  return words;
}

// Each comma-separated token is trimmed and must equal gzip as a whole word. So "gzip;q=0" and
// "x-gzip" are not counted as gzip.
bool lists_gzip(std::string_view rest) {
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = rest.find(',', start);
    const std::string_view piece =
        rest.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (lib::ascii_iequals(trim_ascii(piece), "gzip")) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

// Every leading and trailing quotation mark is removed, so "\"abc\"" and "\"\"abc" both give abc.
std::string strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

void read_header_line(std::string_view line, ApiRequest& req) {
  // Matching runs on a lower-cased copy, so header names match in any case. Each check is
  // independent, so a repeated header overwrites the earlier value.
  const std::string lower = ascii_lower(line);
  const std::string_view l = lower;
  if (starts_with(l, kBearerPrefix)) {
    // The token is cut from the original line at the same offset, because ASCII lower-casing keeps
    // the length. A bare "Bearer" with nothing after it still sets an empty token.
    req.bearer = std::string(trim_ascii(line.substr(kBearerPrefix.size())));
  }
  if (starts_with(l, kContentLengthPrefix)) {
    // A malformed or overflowing length reads as 0; for example, "content-length: 12x" gives 0.
    req.content_length = parse_u64_decimal(trim_ascii(l.substr(kContentLengthPrefix.size()))).value_or(0);
  }
  if (starts_with(l, kAcceptEncodingPrefix)) {
    // Once any Accept-Encoding line lists gzip, later lines never clear it.
    if (lists_gzip(l.substr(kAcceptEncodingPrefix.size()))) req.accepts_gzip = true;
  }
  if (starts_with(l, kIfNoneMatchPrefix)) {
    req.if_none_match = strip_quotes(trim_ascii(l.substr(kIfNoneMatchPrefix.size())));
  }
  if (starts_with(l, kAcceptPrefix)) {
    // This is a plain substring test, so text/html counts even with q=0.
    req.accepts_html = l.substr(kAcceptPrefix.size()).find("text/html") != std::string_view::npos;
  }
}

void read_query(std::string_view query, ApiRequest& req) {
  // Each key takes its first occurrence. A number that does not parse leaves the field empty, as
  // an absent key would.
  if (auto v = query_value(query, "token")) req.query_token = std::string(*v);
  if (auto v = query_value(query, "lines")) req.lines = parse_u64_decimal(*v);
  if (auto v = query_value(query, "since")) req.since = parse_u64_decimal(*v);
  if (auto v = query_value(query, "crc")) req.crc = parse_u32_hex(*v);
  if (auto v = query_value(query, "name")) req.name = percent_decode(*v);
  if (auto v = query_value(query, "path")) req.path_query = percent_decode(*v);
}

}  // namespace

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Stops before v*10+d can pass UINT64_MAX. 18446744073709551615 parses, while
    // 18446744073709551616 gives none.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::uint32_t> parse_u32_hex(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Accumulates in 64 bits and checks after each digit, so the 32-bit result never wraps.
  // "ffffffff" parses, while "100000000" gives none.
  std::uint64_t v = 0;
  for (const char c : text) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint64_t>(d);
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<std::string_view> query_value(std::string_view query, std::string_view key) {
  std::size_t start = 0;
  while (true) {
    const std::size_t amp = query.find('&', start);
    const std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // An '=' must follow the key directly, so "tokenx=1" and a bare "token" do not match. "token="
    // gives an empty value.
    if (piece.size() > key.size() && starts_with(piece, key) && piece[key.size()] == '=') {
      return piece.substr(key.size() + 1);
    }
    if (amp == std::string_view::npos) return std::nullopt;
    start = amp + 1;
  }
}

bool normalise_path(std::string& path) {
  // A path of "/" or one with no trailing slash is untouched. "/tabs//" becomes "/tabs", and "//"
  // becomes empty.
  if (path.size() <= 1 || path.back() != '/') return false;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return true;
}

std::optional<ParsedHead> parse_request_head(std::string_view raw) {
  ParsedHead out;
  ApiRequest& req = out.request;
  std::size_t pos = 0;

  const std::string_view request_line = read_line(raw, pos);
  // Only the request line's readability decides failure here; a bad header line just ends the
  // headers.
  if (!lib::is_valid_utf8(request_line)) return std::nullopt;

  while (pos < raw.size()) {
    const std::string_view line = read_line(raw, pos);
    // An unreadable header line ends the header block.
    if (!lib::is_valid_utf8(line)) break;
    // A whitespace-only line, normally the lone CR LF, ends the headers.
    if (trim_ascii(line).empty()) break;
    read_header_line(line, req);
  }
  // When no blank line ends the headers, this is the end of the text and the body is empty.
  out.body_offset = pos;

  const auto words = split_words(trim_ascii(request_line));
  if (words.size() < 2) return std::nullopt;
  if (lib::ascii_iequals(words[0], "head")) {
    req.method = "GET";
    // Only the HTTP layer's own upper-case HEAD leaves the body off the wire.
    req.is_head = words[0] == "HEAD";
  } else {
    req.method = std::string(words[0]);
  }
  // Any word after the target, such as the HTTP version, is ignored.
  const std::string_view target = words[1];
  const std::size_t q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) read_query(target.substr(q + 1), req);
  req.had_trailing_slash = normalise_path(req.path);
  // A bearer header, even an empty one, takes precedence over the query token.
  req.token = req.bearer ? req.bearer : req.query_token;
  return out;
}

}  // namespace quorvane::api
