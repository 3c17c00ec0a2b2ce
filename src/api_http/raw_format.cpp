/*
 * Converts request parts into raw HTTP/1.1 text and raw response text back into a FrontReply.
 * serialize_raw_request writes the request head with an origin-form target and a Content-Length it
 * sets itself. parse_raw_response reads a reply head and body, and falls back to status 500 with
 * no headers when the head cannot be read. reply_is_sendable checks a reply before it goes out;
 * small builders make fixed replies, and default_body_limit picks a body cap from the method and
 * path.
 */
#include "api_http/raw_format.h"

#include <algorithm>
#include <limits>
#include "lib/text.h"
#include "lib/utf8.h"

namespace quorvane::api_http {
namespace {

constexpr std::string_view kContentLengthLine = "Content-Length: ";
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kBodyLimit = kGeneralBodyLimit;
constexpr std::uint64_t kUploadBodyLimit = 100 * kMiB;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Header names may use only these characters; reply_is_sendable rejects any other.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The second whitespace-separated word of a line, if any.
std::optional<std::string_view> second_word(std::string_view line) {
  std::size_t i = 0;
  int word = 0;
  while (i < line.size()) {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    if (i >= line.size()) break;
    std::size_t start = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    // For "HTTP/1.1 404 Not Found" the second word is "404"; a line of one word gives nothing.
    if (++word == 2) return line.substr(start, i - start);
  }
  return std::nullopt;
}

}  // namespace

bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == 0x09 || (c >= 0x20 && c <= 0x7E);
  });
}

// Accepts decimal digits with at most one leading '+'. Empty text, any other character, or a value
// above 2^bits-1 gives nullopt. The check runs before the multiply, so v*10+d can never pass max:
// with bits 16 (max 65535), "65536" fails at its last digit because 6553 > (65535-6)/10 = 6552,
// while "65535" passes.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, unsigned bits) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  const std::uint64_t max =
      bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : ((std::uint64_t{1} << bits) - 1);
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A target that is only a query, such as "?a=1", yields "/".
std::string_view request_path(std::string_view target) {
  const auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  if (path.empty()) return "/";
  return path;
}

std::string raw_request_target(std::string_view method, std::string_view target) {
  if (!target.empty() && (target.front() == '/' || target.front() == '*')) return std::string(target);
  if (method == "CONNECT") return std::string(target);
  // Absolute form: drop scheme and authority, keep path and query.
  if (const auto scheme_end = target.find("://"); scheme_end != std::string_view::npos && scheme_end > 0) {
    const std::string_view scheme = target.substr(0, scheme_end);
    if (std::all_of(scheme.begin(), scheme.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                 c == '-' || c == '.';
        })) {
      std::string_view rest = target.substr(scheme_end + 3);
      const auto path_start = rest.find_first_of("/?");
      rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
      if (rest.empty()) return "/";
      if (rest.front() == '/') return std::string(rest);
      return "/" + std::string(rest);
    }
  }
  if (target.empty()) return "/";
  return "/" + std::string(target);
}

std::string serialize_raw_request(std::string_view method, std::string_view target, const HeaderList& headers,
                                  std::uint64_t body_length) {
  std::string out;
  out.reserve(512);
  out.append(method);
  out.push_back(' ');
  out.append(raw_request_target(method, target));
  out.append(" HTTP/1.1\r\n");
  // Values with control bytes other than tab, or with non-ASCII bytes, are left out. Any incoming
  // content-length is skipped, so the single length written below is body_length.
  for (const auto& [name, value] : headers) {
    if (name == "content-length") continue;
    if (!is_visible_ascii(value)) continue;
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
  }
  out.append(kContentLengthLine);
  out.append(std::to_string(body_length));
  out.append("\r\n\r\n");
  return out;
}

// The head runs up to the first blank line. Without one, the whole text is the head and the body
// is empty.
FrontReply parse_raw_response(std::string raw) {
  FrontReply reply;
  std::string_view all(raw);
  std::string_view head = all;
  std::size_t body_start = all.size();
  if (const auto end = all.find(kHeadEnd); end != std::string_view::npos) {
    head = all.substr(0, end);
    body_start = end + kHeadEnd.size();
  }
  // A head that is not valid UTF-8 is read as empty: the status becomes 500, no headers are kept,
  // and the body is still taken.
  if (!lib::is_valid_utf8(head)) head = {};

  bool first = true;
  std::optional<std::string_view> last_length;
  while (true) {
    const auto eol = head.find("\r\n");
    const std::string_view piece = head.substr(0, eol);
    if (first) {
      first = false;
      const auto word = second_word(piece);
      const auto status = word ? parse_unsigned(*word, 16) : std::nullopt;
      reply.status = status ? static_cast<std::uint16_t>(*status) : 500;
    } else if (const auto colon = piece.find(':'); colon != std::string_view::npos) {
      const std::string_view name = trim(piece.substr(0, colon));
      const std::string_view value = trim(piece.substr(colon + 1));
      if (lib::ascii_iequals(name, "content-length")) last_length = value;
      reply.headers.emplace_back(std::string(name), std::string(value));
    }
    if (eol == std::string_view::npos) break;
    head.remove_prefix(eol + 2);
  }

  // The body is whatever follows the head, shortened to Content-Length when that parses and is
  // smaller. With 10 bytes after the head and Content-Length 4, the body is 4 bytes; a larger or
  // unparsable length leaves all 10.
  std::size_t body_len = all.size() - body_start;
  if (last_length) {
    if (const auto n = parse_unsigned(*last_length, 64)) body_len = static_cast<std::size_t>(std::min<std::uint64_t>(body_len, *n));
  }
  // The body keeps the buffer: drop the head in place instead of copying.
  raw.erase(0, body_start);
  raw.resize(body_len);
  reply.body = std::move(raw);
  return reply;
}

bool reply_is_sendable(const FrontReply& reply) {
  // Status values from parse_raw_response can reach 65535, so anything outside three digits is
  // refused here.
  if (reply.status < 100 || reply.status > 999) return false;
  for (const auto& [name, value] : reply.headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_tchar)) return false;
    for (char ch : value) {
      const auto c = static_cast<unsigned char>(ch);
      // Tab and bytes 0x80 and above pass. CR, LF and every other control byte fail, so a value
      // can never start a new header line.
      if (c <= 0x08 || (c >= 0x0A && c <= 0x1F) || c == 0x7F) return false;
    }
  }
  return true;
}

FrontReply json_response(bool head_only) {
  FrontReply r;
  r.status = 200;
  r.headers.emplace_back("content-type", std::string(kContentTypeJson));
  // A HEAD reply keeps the content-type header but gets no body.
  if (!head_only) r.body = "{}";
  return r;
}

FrontReply unusable_reply() {
  FrontReply r;
  r.status = 500;
  return r;
}

FrontReply text_response(std::uint16_t status, std::string_view message) {
  // An out-of-range status gives a bare 500, and the message is dropped.
  if (status < 100 || status > 999) return unusable_reply();
  FrontReply r;
  r.status = status;
  r.headers.emplace_back("content-type", std::string(kContentTypeText));
  r.body = std::string(message);
  return r;
}

std::uint64_t default_body_limit(std::string_view method, std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  // The size check keeps "/" from being stripped to nothing. "POST /x/files/?q" reduces to
  // "/x/files" and gets the 100 MiB limit; any other method or path gets the general limit.
  if (path.size() > 1) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  }
  constexpr std::string_view kFiles = "/files";
  const bool upload = method == "POST" && path.size() >= kFiles.size() &&
                      path.substr(path.size() - kFiles.size()) == kFiles;
  return upload ? kUploadBodyLimit : kBodyLimit;
}

}  // namespace quorvane::api_http
