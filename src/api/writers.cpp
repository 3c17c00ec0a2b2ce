/*
 * Builds complete raw HTTP/1.1 responses into a ResponseWriter. Each writer appends a head, then
 * appends the body, attaches a shared constant body or attaches a file, and calls finish_response
 * once. Cacheable answers carry a CRC-32 entity tag, may be gzip-compressed past a size threshold,
 * and become 304 when If-None-Match equals the tag. Refusal bodies are built once and kept in a
 * small mutex-guarded cache. Caller-supplied header texts are checked before any byte is written,
 * and a 500 JSON error goes out instead when they fail.
 */
#include "api/writers.h"

#include <mutex>
#include <string>
#include <vector>

#include "api/json_text.h"
#include "lib/zlib_util.h"

namespace quorvane::api {
namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kJsonContentType = "Content-Type: application/json\r\n";
constexpr std::string_view kHtmlContentType = "Content-Type: text/html; charset=utf-8\r\n";
constexpr std::string_view kVaryLine = "Vary: Accept-Encoding\r\n";
constexpr std::string_view kGzipLine = "Content-Encoding: gzip\r\n";
constexpr std::string_view kNotModifiedLine = "HTTP/1.1 304 Not Modified\r\n";
constexpr std::string_view kOkLine = "HTTP/1.1 200 OK\r\n";
// Gives the compressed and plain forms of one body different entity tags.
constexpr std::string_view kGzipTagSuffix = "-gz";
// Bodies below this size are never compressed, and their tags never get the suffix.
constexpr std::size_t kGzipMinBytes = 4096;
constexpr int kGzipLevel = 1;
// Answer when a response's own header texts cannot be written safely.
constexpr std::string_view kResponseBuildFailed = "response could not be built";

constexpr std::string_view kHint =
    "<p class=\"hint\">This share link may have been revoked or expired. Ask the owner for a fresh link.</p>";

constexpr std::string_view kPageHead =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
    "<title>";
constexpr std::string_view kPageStyle =
    " \xE2\x80\x94 quorvane</title>\n"
    "<style>\n"
    ":root{color-scheme:dark}\n"
    "*{box-sizing:border-box}\n"
    "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;\n"
    "background:#0d1b2e;color:#e6edf3;\n"
    "font:16px/1.5 system-ui,-apple-system,Segoe UI,Roboto,sans-serif}\n"
    "main{max-width:30rem;padding:2.5rem;text-align:center}\n"
    ".lock{width:54px;height:54px;margin:0 auto 1rem;color:#5c99ff;opacity:.95}\n"
    ".code{font-weight:700;letter-spacing:.05em;font-size:.8rem;color:#5c99ff;text-transform:uppercase}\n"
    "h1{font-size:1.5rem;margin:.25rem 0 .75rem}\n"
    "p{margin:.5rem 0;color:#9fb0c3}\n"
    ".hint{margin-top:1.25rem;font-size:.9rem;color:#6b7d92}\n"
    "footer{margin-top:2rem;font-size:.8rem;color:#46566a}\n"
    "</style></head>\n"
    "<body><main>\n"
    "<svg class=\"lock\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"1.7\"\n"
    "stroke-linecap=\"round\" stroke-linejoin=\"round\" aria-hidden=\"true\">\n"
    "<rect x=\"4\" y=\"11\" width=\"16\" height=\"9\" rx=\"2\"/><path d=\"M8 11V7a4 4 0 0 1 8 0v4\"/></svg>\n"
    "<div class=\"code\">";
constexpr std::string_view kPageHeading =
    "</div>\n"
    "<h1>This link isn\xE2\x80\x99t valid</h1>\n"
    "<p>";
constexpr std::string_view kPageTail =
    "\n"
    "<footer>quorvane</footer>\n"
    "</main></body></html>";

// Replaces &, <, > and the double quote; every other byte, the single quote included, is copied
// unchanged.
std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&quot;"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

bool has_line_break(std::string_view s) {
  // The explicit length 3 keeps the NUL in the set; the plain literal would stop at the NUL and
  // search only for CR and LF.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

void append_status_line(std::string& out, std::uint16_t status, std::string_view reason) {
  out.append("HTTP/1.1 ");
  out.append(std::to_string(status));
  out.push_back(' ');
  out.append(reason);
  out.append(kCrlf);
}

void append_content_length(std::string& out, std::uint64_t n) {
  out.append("Content-Length: ");
  out.append(std::to_string(n));
  out.append(kCrlf);
}

// Shared by write_cached_response and prepare_cached_body, so both give one body the same tag.
std::string crc32_tag(std::string_view body) { return lib::crc32_hex(lib::crc32(body)); }

// {"error":"<message>"}
std::string json_error_body(std::string_view message) {
  std::string body = "{\"error\":";
  append_json_string(body, message);
  body.push_back('}');
  return body;
}

// The title of a refusal page, and of its status line.
std::string_view auth_page_title(std::uint16_t status) {
  // Any other status gets the generic title, e.g. 404 gives "Error".
  return status == 401 ? "Unauthorized" : status == 403 ? "Forbidden" : "Error";
}

}  // namespace

// Unlisted statuses get "Error", so a 500 status line reads "HTTP/1.1 500 Error".
std::string_view json_reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 423: return "Locked";
    case 429: return "Too Many Requests";
    case 501: return "Not Implemented";
    default: return "Error";
  }
}

void write_json_response(ResponseWriter& w, std::uint16_t status, std::string_view json_body) {
  write_json_response(w, status, json_body, {});
}

void write_json_response(ResponseWriter& w, std::uint16_t status, std::string_view json_body,
                         std::string_view extra) {
  std::string head;
  head.reserve(128);
  append_status_line(head, status, json_reason_phrase(status));
  head.append(kJsonContentType);
  // extra goes in without the valid_extra_header_lines check that the cached writers apply.
  head.append(extra);
  head.append(kRobotsHeaderLine);
  append_content_length(head, json_body.size());
  // The empty line that ends the head; the body follows directly.
  head.append(kCrlf);
  w.append(head);
  w.append(json_body);
  // Called once per response, so responses() counts complete answers.
  w.finish_response();
}

void write_json_error(ResponseWriter& w, std::uint16_t status, std::string_view message) {
  write_json_response(w, status, json_error_body(message));
}

std::string share_link_expired_page(std::uint16_t status, std::string_view title, std::string_view message) {
  // The code appears twice: in the title before kPageStyle and in the badge before kPageHeading.
  // For 403 and "Forbidden" the badge reads "403", a separator, then "Forbidden".
  const std::string code = std::to_string(status);
  std::string page;
  page.reserve(2048);
  page.append(kPageHead);
  page.append(code);
  page.push_back(' ');
  // title goes in as given, in both places, so it must already be HTML-safe; only message is
  // escaped.
  page.append(title);
  page.append(kPageStyle);
  page.append(code);
  page.append(" \xC2\xB7 ");
  page.append(title);
  page.append(kPageHeading);
  page.append(html_escape(message));
  page.append("</p>\n");
  // The revoked-or-expired hint goes only on 401 and 403 pages.
  if (status == 401 || status == 403) page.append(kHint);
  page.append(kPageTail);
  return page;
}

namespace {

// A refusal's body, built once per status, message and form and shared by
// every answer that carries it: refusals are what a stranger can ask for at
// will, so none of them may cost a copy per request. The few refusals the
// program has are kept; past that count a body is built per answer.
constexpr std::size_t kMaxKeptRefusals = 16;

// Finds a kept body by status, form and message. A hit shares the kept string, and a miss builds
// it. The returned view points into the string that its owner pointer keeps alive.
lib::SharedBody refusal_body(std::uint16_t status, std::string_view message, bool html) {
  struct Kept {
    std::uint16_t status;
    bool html;
    std::string message;
    std::shared_ptr<const std::string> body;
  };
  // Function-local statics: created on first use and shared by all threads under the mutex.
  static std::mutex mutex;
  static std::vector<Kept> kept;
  auto build = [&] {
    return html ? share_link_expired_page(status, auth_page_title(status), message) : json_error_body(message);
  };
  // Held through the build as well, so two threads asking for the same new refusal cannot both
  // keep it.
  std::lock_guard lock(mutex);
  for (const Kept& k : kept) {
    if (k.status == status && k.html == html && k.message == message) return lib::SharedBody{*k.body, k.body};
  }
  auto body = std::make_shared<const std::string>(build());
  // Past the cap the body is still returned but not kept; it lives only as long as the answers
  // sharing it.
  if (kept.size() < kMaxKeptRefusals) kept.push_back(Kept{status, html, std::string(message), body});
  return lib::SharedBody{*body, body};
}

}  // namespace

void write_auth_error(ResponseWriter& w, std::uint16_t status, std::string_view message, bool accepts_html) {
  // The status-line reason depends on the form: 401 reads "Unauthorized" either way, but 429 reads
  // "Error" in HTML and "Too Many Requests" in JSON.
  const std::string_view title = accepts_html ? auth_page_title(status) : json_reason_phrase(status);
  lib::SharedBody body = refusal_body(status, message, accepts_html);
  std::string head;
  head.reserve(160);
  append_status_line(head, status, title);
  head.append(accepts_html ? kHtmlContentType : kJsonContentType);
  head.append(kRobotsHeaderLine);
  // The length comes from the shared body, which is never appended to the buffer; attach_shared
  // makes it the bytes sent after the head.
  append_content_length(head, body.bytes.size());
  head.append(kCrlf);
  w.append(head);
  w.attach_shared(std::move(body));
  w.finish_response();
}

std::optional<std::string> gzip_if_worthwhile(std::string_view body, bool accepts_gzip) {
  // e.g. a 4095-byte body goes out plain even to a gzip client.
  if (!accepts_gzip || body.size() < kGzipMinBytes) return std::nullopt;
  auto gz = lib::gzip_member(lib::as_bytes(body), kGzipLevel);
  // A compression failure falls back to the plain body instead of failing the answer.
  if (!gz) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(gz->data()), gz->size());
}

std::string header_line(std::string_view name, std::string_view value) {
  std::string line;
  line.reserve(name.size() + value.size() + 4);
  for (const char c : name) {
    // The name also drops colons so it cannot split early. The value keeps colons but loses CR, LF
    // and NUL, e.g. "a\r\nX: b" becomes "aX: b".
    if (c != '\r' && c != '\n' && c != '\0' && c != ':') line.push_back(c);
  }
  line.append(": ");
  for (const char c : value) {
    if (c != '\r' && c != '\n' && c != '\0') line.push_back(c);
  }
  line.append(kCrlf);
  return line;
}

// An empty extra is valid. A last line without CR LF, or a blank line (which would end the head
// early), makes it invalid.
bool valid_extra_header_lines(std::string_view extra) {
  std::size_t pos = 0;
  while (pos < extra.size()) {
    const std::size_t end = extra.find(kCrlf, pos);
    if (end == std::string_view::npos) return false;
    const std::string_view line = extra.substr(pos, end - pos);
    // has_line_break also catches a lone CR or LF or a NUL inside the line, since find stopped
    // only at a CR LF pair.
    if (line.empty() || has_line_break(line) || line.find(':') == std::string_view::npos) return false;
    pos = end + 2;
  }
  return true;
}

namespace {

bool header_texts_valid(std::string_view content_type, std::string_view extra) {
  return !has_line_break(content_type) && valid_extra_header_lines(extra);
}

// Carries the same ETag, Vary, robots and extra lines as the 200, but no Content-Type,
// Content-Length or body.
void write_not_modified(ResponseWriter& w, std::string_view tag, std::string_view extra) {
  std::string head;
  head.reserve(256 + extra.size());
  head.append(kNotModifiedLine);
  // The tag is quoted here, so callers pass it bare and it must hold no double quote.
  head.append("ETag: \"").append(tag).append("\"\r\n");
  head.append(kVaryLine);
  head.append(kRobotsHeaderLine);
  head.append(extra);
  head.append(kCrlf);
  w.append(head);
  w.finish_response();
}

std::string tagged_ok_head(std::string_view content_type, std::string_view tag, std::uint64_t length,
                           bool compressed, std::string_view extra) {
  std::string head;
  head.reserve(256 + extra.size());
  head.append(kOkLine);
  head.append("Content-Type: ").append(content_type).append(kCrlf);
  if (compressed) head.append(kGzipLine);
  head.append("ETag: \"").append(tag).append("\"\r\n");
  head.append(kVaryLine);
  head.append(kRobotsHeaderLine);
  head.append(extra);
  // The length of the payload actually sent, compressed or not.
  append_content_length(head, length);
  head.append(kCrlf);
  return head;
}

void write_tagged_ok(ResponseWriter& w, std::string_view content_type, std::string_view tag, std::string_view payload,
                     bool compressed, std::string_view extra) {
  w.append(tagged_ok_head(content_type, tag, payload.size(), compressed, extra));
  w.append(payload);
  w.finish_response();
}

}  // namespace

void write_cached_response(ResponseWriter& w, std::string_view content_type, std::string_view body,
                           bool accepts_gzip, const std::optional<std::string>& if_none_match,
                           std::string_view extra, const std::optional<std::string>& tag_override,
                           std::shared_ptr<const void> owner) {
  // Runs before anything is appended, so a bad text yields only the 500. An override holding CR,
  // LF, NUL or a double quote is refused because it is written inside quotes.
  if (!header_texts_valid(content_type, extra) ||
      (tag_override && (has_line_break(*tag_override) || tag_override->find('"') != std::string::npos))) {
    write_json_error(w, 500, kResponseBuildFailed);
    return;
  }
  std::string tag = tag_override ? *tag_override : crc32_tag(body);
  // The suffix depends only on gzip acceptance and size, so the tag is known before compressing
  // and a 304 costs no compression. If compression then fails, the plain body goes out under the
  // "-gz" tag.
  if (accepts_gzip && body.size() >= kGzipMinBytes) tag.append(kGzipTagSuffix);

  // Compared byte for byte against the tag as built, without quotes.
  if (if_none_match && *if_none_match == tag) {
    write_not_modified(w, tag, extra);
    return;
  }
  const std::optional<std::string> compressed = gzip_if_worthwhile(body, accepts_gzip);
  // Only the plain body can be shared: the compressed form is a local string that ends with this
  // call, so write_tagged_ok copies it into the buffer.
  if (owner && !compressed) {
    w.append(tagged_ok_head(content_type, tag, body.size(), false, extra));
    // owner keeps the memory behind body alive while the writer holds the shared body.
    w.attach_shared(lib::SharedBody{body, std::move(owner)});
    w.finish_response();
    return;
  }
  write_tagged_ok(w, content_type, tag, compressed ? std::string_view(*compressed) : body, compressed.has_value(),
                  extra);
}

void write_file_response(ResponseWriter& w, std::string_view content_type, lib::FileBody file, std::string_view tag,
                         const std::optional<std::string>& if_none_match, std::string_view extra) {
  if (!header_texts_valid(content_type, extra) || has_line_break(tag) || tag.find('"') != std::string_view::npos) {
    write_json_error(w, 500, kResponseBuildFailed);
    return;
  }
  if (if_none_match && *if_none_match == tag) {
    write_not_modified(w, tag, extra);
    return;
  }
  // The length is read here, before file is moved into attach_file.
  w.append(tagged_ok_head(content_type, tag, file.length, false, extra));
  w.attach_file(std::move(file));
  w.finish_response();
}

PreparedBody prepare_cached_body(std::string_view body) {
  // Compresses as if gzip were accepted so the form is ready for any client; it stays empty for
  // small bodies or on failure.
  return PreparedBody{body, crc32_tag(body), gzip_if_worthwhile(body, true)};
}

void write_prepared_response(ResponseWriter& w, std::string_view content_type, const PreparedBody& body,
                             bool accepts_gzip, const std::optional<std::string>& if_none_match,
                             std::string_view extra, std::shared_ptr<const void> owner) {
  if (!header_texts_valid(content_type, extra)) {
    write_json_error(w, 500, kResponseBuildFailed);
    return;
  }
  // The tag follows the same rule as write_cached_response: "-gz" whenever a
  // gzip-accepting client asks for a body of the compressible size.
  std::string tag = body.tag;
  // The same size rule as write_cached_response, so both give one body the same tag.
  const bool gzip_tag = accepts_gzip && body.body.size() >= kGzipMinBytes;
  if (gzip_tag) tag.append(kGzipTagSuffix);

  if (if_none_match && *if_none_match == tag) {
    write_not_modified(w, tag, extra);
    return;
  }
  // A "-gz" tag with no gzip form sends the plain body, as write_cached_response does when
  // compression fails.
  const bool compressed = gzip_tag && body.gzip.has_value();
  const std::string_view payload = compressed ? std::string_view(*body.gzip) : body.body;
  w.append(tagged_ok_head(content_type, tag, payload.size(), compressed, extra));
  // Both forms are shared without copying: payload points into body.body or body.gzip. With an
  // empty owner, nothing keeps them alive.
  w.attach_shared(lib::SharedBody{payload, std::move(owner)});
  w.finish_response();
}

}  // namespace quorvane::api
