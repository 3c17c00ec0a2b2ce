/*
 * Checks the exact bytes that the ResponseWriter helpers produce: JSON errors, refusal pages,
 * cached bodies with CRC-32 tags and optional gzip, prepared bodies and file bodies.
 * parse_response splits the output into a status line, an ordered header list and a body, so tests
 * can check both header order and content. The header order these tests depend on is Content-Type,
 * then Content-Encoding when compressed, then ETag, Vary, X-Robots-Tag, the caller's extra lines
 * and finally Content-Length.
 */
#include "api/writers.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "fake_context.h"
#include "lib/zlib_util.h"

namespace quorvane::api {
namespace {

using testing::parse_response;

// Returns an empty string on failure, after a soft check, so that the comparison after it fails
// readably.
std::string gunzip(const std::string& in) {
  auto out = lib::gunzip_member(lib::as_bytes(in));
  EXPECT_TRUE(out.ok());
  return out.ok() ? std::string(out->begin(), out->end()) : std::string();
}

TEST(Writers, JsonErrorExactBytes) {
  ResponseWriter w;
  write_json_error(w, 404, "not found");
  // Content-Length is 21 because {"error":"not found"} is 1 + 7 + 1 + 11 + 1 characters.
  EXPECT_EQ(w.bytes(),
            "HTTP/1.1 404 Not Found\r\n"
            "Content-Type: application/json\r\n"
            "X-Robots-Tag: noindex, nofollow, noarchive\r\n"
            "Content-Length: 21\r\n"
            "\r\n"
            "{\"error\":\"not found\"}");
  EXPECT_EQ(w.responses(), 1);
}

TEST(Writers, ReasonPhrases) {
  // Any status without a listed phrase, including 201, 409, 412 and 500, gets the reason "Error".
  const std::pair<int, std::string_view> cases[] = {
      {200, "OK"},        {400, "Bad Request"},        {401, "Unauthorized"},      {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {413, "Payload Too Large"}, {423, "Locked"},
      {429, "Too Many Requests"}, {501, "Not Implemented"}, {201, "Error"},        {409, "Error"},
      {412, "Error"},     {500, "Error"},
  };
  for (const auto& [status, reason] : cases) {
    ResponseWriter w;
    write_json_response(w, static_cast<std::uint16_t>(status), "{}");
    EXPECT_EQ(parse_response(w.bytes()).status_line, "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason));
  }
}

TEST(Writers, JsonErrorEscapesMessage) {
  ResponseWriter w;
  write_json_error(w, 400, "bad \"x\" \\ \n\x01");
  EXPECT_EQ(parse_response(w.bytes()).body, "{\"error\":\"bad \\\"x\\\" \\\\ \\n\\u0001\"}");
}

TEST(Writers, AuthErrorJsonWithoutHtml) {
  ResponseWriter w;
  // With html false, a refusal is an ordinary JSON error body.
  write_auth_error(w, 401, "invalid or missing token", false);
  const auto r = parse_response(w.text());
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"error\":\"invalid or missing token\"}");
}

TEST(Writers, AuthErrorHtmlPage) {
  ResponseWriter w;
  write_auth_error(w, 401, "invalid or missing token", true);
  const auto r = parse_response(w.text());
  EXPECT_EQ(r.status_line, "HTTP/1.1 401 Unauthorized");
  // The HTML refusal has exactly three headers, with Content-Length last and equal to the page
  // size.
  ASSERT_EQ(r.headers.size(), 3u);
  EXPECT_EQ(r.headers[0].first, "Content-Type");
  EXPECT_EQ(r.headers[0].second, "text/html; charset=utf-8");
  EXPECT_EQ(r.headers[1].first, "X-Robots-Tag");
  EXPECT_EQ(r.headers[1].second, "noindex, nofollow, noarchive");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_NE(r.body.find("<title>401 Unauthorized \xE2\x80\x94 quorvane</title>\n"), std::string::npos);
  EXPECT_NE(r.body.find("<div class=\"code\">401 \xC2\xB7 Unauthorized</div>\n"), std::string::npos);
  EXPECT_NE(r.body.find("<h1>This link isn\xE2\x80\x99t valid</h1>\n"), std::string::npos);
}

TEST(Writers, PageExactText) {
  // The whole page is fixed text. Only the status, reason and message change, and for 403 the
  // revoked-link hint appears.
  const std::string page = share_link_expired_page(403, "Forbidden", "share token is read-only");
  const std::string expected =
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
      "<title>403 Forbidden \xE2\x80\x94 quorvane</title>\n"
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
      "<div class=\"code\">403 \xC2\xB7 Forbidden</div>\n"
      "<h1>This link isn\xE2\x80\x99t valid</h1>\n"
      "<p>share token is read-only</p>\n"
      "<p class=\"hint\">This share link may have been revoked or expired. Ask the owner for a fresh link.</p>\n"
      "<footer>quorvane</footer>\n"
      "</main></body></html>";
  EXPECT_EQ(page, expected);
}

TEST(Writers, PageEscapesMessageAndHintOnlyFor401And403) {
  const std::string page = share_link_expired_page(500, "Error", "<script>&\"x\"");
  // Angle brackets, ampersand and quotes become entities. Without the hint, an empty line stands
  // before the footer.
  EXPECT_NE(page.find("<p>&lt;script&gt;&amp;&quot;x&quot;</p>\n\n<footer>"), std::string::npos);
  EXPECT_EQ(page.find("class=\"hint\">This"), std::string::npos);
  EXPECT_NE(share_link_expired_page(401, "Unauthorized", "x").find("<p class=\"hint\">"), std::string::npos);
}

TEST(Writers, AuthErrorOtherStatusTitleIsError) {
  ResponseWriter w;
  // A status outside the phrase table gets the reason Error in the refusal too.
  write_auth_error(w, 418, "x", true);
  EXPECT_EQ(parse_response(w.text()).status_line, "HTTP/1.1 418 Error");
}

// A stranger can ask for refusals at will: every answer of the same refusal
// carries the same bytes, never a copy of its own.
TEST(Writers, AuthErrorBodiesAreShared) {
  for (const bool html : {true, false}) {
    SCOPED_TRACE(html ? "html" : "json");
    ResponseWriter a, b, other;
    write_auth_error(a, 401, "invalid or missing token", html);
    write_auth_error(b, 401, "invalid or missing token", html);
    write_auth_error(other, 403, "share token is read-only", html);
    ASSERT_FALSE(a.shared().bytes.empty());
    // The two writers point at the same storage, which shows the body is shared rather than
    // rebuilt per request.
    EXPECT_EQ(a.shared().bytes.data(), b.shared().bytes.data());
    EXPECT_NE(a.shared().bytes, other.shared().bytes);
    EXPECT_EQ(a.text(), b.text());
  }
}

TEST(Writers, CachedEmptyBodyTag) {
  ResponseWriter w;
  write_cached_response(w, "text/plain", "", false, std::nullopt, "");
  // An empty body still gets an eight-digit tag, zero-padded because the CRC-32 of nothing is 0.
  EXPECT_EQ(w.bytes(),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/plain\r\n"
            "ETag: \"00000000\"\r\n"
            "Vary: Accept-Encoding\r\n"
            "X-Robots-Tag: noindex, nofollow, noarchive\r\n"
            "Content-Length: 0\r\n"
            "\r\n");
}

TEST(Writers, CachedTagIsCrc32OfBody) {
  ResponseWriter w;
  // The body is under the gzip threshold, so gzip is accepted yet not used, and the tag carries no
  // suffix.
  write_cached_response(w, "text/plain", "123456789", true, std::nullopt, "Cache-Control: no-cache\r\n");
  const auto r = parse_response(w.bytes());
  EXPECT_EQ(r.header("ETag"), "\"cbf43926\"");
  EXPECT_EQ(r.header("Cache-Control"), "no-cache");
  EXPECT_FALSE(r.has_header("Content-Encoding"));
  EXPECT_EQ(r.body, "123456789");
}

TEST(Writers, CachedGzipThreshold) {
  // 4095 bytes stays plain while 4096 is compressed, so the threshold is 4096 bytes.
  const std::string small(4095, 'a');
  const std::string large(4096, 'a');
  {
    ResponseWriter w;
    write_cached_response(w, "text/plain", small, true, std::nullopt, "");
    const auto r = parse_response(w.bytes());
    EXPECT_FALSE(r.has_header("Content-Encoding"));
    EXPECT_EQ(r.body, small);
    EXPECT_EQ(r.header("ETag").find("-gz"), std::string::npos);
  }
  {
    ResponseWriter w;
    write_cached_response(w, "text/plain", large, true, std::nullopt, "X-A: 1\r\n");
    const auto r = parse_response(w.bytes());
    EXPECT_EQ(r.header("Content-Encoding"), "gzip");
    ASSERT_EQ(r.headers[1].first, "Content-Encoding");
    // Skipping the opening quote and eight hex digits leaves the suffix that marks the compressed
    // variant's tag.
    EXPECT_EQ(r.header("ETag").substr(9), "-gz\"");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(gunzip(r.body), large);
    // The extra lines come after the robots line, before Content-Length.
    EXPECT_EQ(r.headers[5].first, "X-A");
  }
  {
    ResponseWriter w;
    // A large body is sent plain when the client does not accept gzip.
    write_cached_response(w, "text/plain", large, false, std::nullopt, "");
    EXPECT_EQ(parse_response(w.bytes()).body, large);
  }
}

TEST(Writers, CachedNotModified) {
  const std::string body(5000, 'b');
  ResponseWriter first;
  write_cached_response(first, "text/plain", body, false, std::nullopt, "");
  std::string tag = parse_response(first.bytes()).header("ETag");
  // Strips the surrounding quotes, because If-None-Match is passed already unquoted.
  tag = tag.substr(1, tag.size() - 2);

  ResponseWriter w;
  // A 304 keeps ETag, Vary, the robots line and the extra lines, but has no Content-Type,
  // Content-Length or body.
  write_cached_response(w, "text/plain", body, false, tag, "Cache-Control: x\r\n");
  EXPECT_EQ(w.bytes(), "HTTP/1.1 304 Not Modified\r\nETag: \"" + tag +
                           "\"\r\nVary: Accept-Encoding\r\nX-Robots-Tag: noindex, nofollow, noarchive\r\n"
                           "Cache-Control: x\r\n\r\n");

  // The plain tag no longer matches once the body would be compressed.
  ResponseWriter gz;
  // With gzip accepted, the expected tag gains the -gz suffix, so the plain tag misses and a full
  // 200 is sent.
  write_cached_response(gz, "text/plain", body, true, tag, "");
  EXPECT_EQ(parse_response(gz.bytes()).status, 200);

  // Matching is exact: a weak tag, a list, or an empty value never yields 304.
  for (const std::string& other : {"W/\"" + tag + "\"", tag + ", abc", std::string("")}) {
    ResponseWriter o;
    write_cached_response(o, "text/plain", body, false, other, "");
    EXPECT_EQ(parse_response(o.bytes()).status, 200) << other;
  }
}

TEST(Writers, CachedTagOverride) {
  ResponseWriter w;
  // The last argument replaces the CRC-32 tag, so "v1" matches and the body is never tagged by its
  // checksum.
  write_cached_response(w, "text/plain", "abc", false, std::string("v1"), "", std::string("v1"));
  EXPECT_EQ(parse_response(w.bytes()).status, 304);
}

TEST(Writers, HeaderValuesCarryNoLineBreaks) {
  // CR and LF are dropped from the value, so the injected text stays inside one header.
  EXPECT_EQ(header_line("Content-Disposition", "attachment; filename=\"a\r\nSet-Cookie: x\""),
            "Content-Disposition: attachment; filename=\"aSet-Cookie: x\"\r\n");
  EXPECT_TRUE(valid_extra_header_lines(""));
  EXPECT_TRUE(valid_extra_header_lines("A: 1\r\nB: 2\r\n"));
  EXPECT_FALSE(valid_extra_header_lines("A: 1"));
  EXPECT_FALSE(valid_extra_header_lines("A: 1\nB: 2\r\n"));
  // Each extra line must end in CRLF. A bare LF, a missing ending, or an empty line that would end
  // the head early is refused.
  EXPECT_FALSE(valid_extra_header_lines("A: 1\r\n\r\nbody"));

  // A response whose header texts would break the head answers 500.
  ResponseWriter w;
  write_cached_response(w, "text/plain", "x", false, std::nullopt, "X-Name: a\nb\r\n");
  EXPECT_EQ(parse_response(w.bytes()).status, 500);
  ResponseWriter w2;
  // A line break in the content type is refused the same way as one in the extra lines.
  write_cached_response(w2, "text/plain\r\nX: y", "x", false, std::nullopt, "");
  EXPECT_EQ(parse_response(w2.bytes()).status, 500);
}

// A prepared body answers byte for byte as write_cached_response does, for
// every mix of size, gzip acceptance and If-None-Match.
TEST(Writers, PreparedMatchesCached) {
  // The sizes cover empty, small, one byte under the gzip threshold and well above it.
  const std::string bodies[] = {"", "User-agent: *\nDisallow: /\n", std::string(4095, 'p'), std::string(9000, 'q')};
  for (const std::string& body : bodies) {
    const PreparedBody prepared = prepare_cached_body(body);
    const std::string plain_tag = lib::crc32_hex(lib::crc32(body));
    // The cases cover no tag, the plain tag, the compressed tag and a tag that never matches, so
    // every mix hits both 304 paths.
    const std::optional<std::string> matches[] = {std::nullopt, plain_tag, plain_tag + "-gz", std::string("nope")};
    for (const bool gzip : {false, true}) {
      for (const auto& inm : matches) {
        ResponseWriter expected;
        write_cached_response(expected, "text/plain", body, gzip, inm, "Cache-Control: no-cache\r\n");
        ResponseWriter got;
        write_prepared_response(got, "text/plain", prepared, gzip, inm, "Cache-Control: no-cache\r\n");
        // The prepared response is compared through text() against the cached one's bytes().
        EXPECT_EQ(got.text(), expected.bytes()) << body.size() << " gzip=" << gzip << " inm=" << inm.value_or("-");
        EXPECT_EQ(got.responses(), 1);
      }
    }
  }
  // Bad header texts are refused as by write_cached_response.
  ResponseWriter w;
  write_prepared_response(w, "text/plain", prepare_cached_body("x"), false, std::nullopt, "X: a\nb\r\n");
  EXPECT_EQ(parse_response(w.bytes()).status, 500);
}

TEST(Writers, FileResponse) {
  char path[] = "/tmp/qv-file-body-XXXXXX";
  // The file is unlinked right away, so it vanishes once the last descriptor closes.
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  ASSERT_EQ(::write(fd, "0123456789", 10), 10);

  ResponseWriter w;
  // The writer gets its own duplicate of the descriptor inside a UniqueFd, so closing fd at the
  // end does not pull the file from under it.
  write_file_response(w, "application/octet-stream", lib::FileBody{lib::UniqueFd(::dup(fd)), 10}, "abcd0123",
                      std::nullopt, "X-A: 1\r\n");
  EXPECT_EQ(w.bytes(),
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nETag: \"abcd0123\"\r\n"
            "Vary: Accept-Encoding\r\nX-Robots-Tag: noindex, nofollow, noarchive\r\nX-A: 1\r\n"
            "Content-Length: 10\r\n\r\n");
  // bytes() holds only the head. The file and its length travel separately through file().
  ASSERT_TRUE(w.file());
  EXPECT_EQ(w.file()->length, 10u);
  EXPECT_EQ(w.responses(), 1);

  ResponseWriter nm;
  write_file_response(nm, "application/octet-stream", lib::FileBody{lib::UniqueFd(::dup(fd)), 10}, "abcd0123",
                      std::string("abcd0123"), "");
  EXPECT_EQ(parse_response(nm.bytes()).status, 304);
  // A matching tag answers 304 and drops the file, so nothing is left to send after the head.
  EXPECT_FALSE(nm.file());
  ::close(fd);
}

TEST(Writers, GzipIfWorthwhile) {
  // Nothing is compressed when gzip is refused or the body is under 4096 bytes.
  EXPECT_FALSE(gzip_if_worthwhile(std::string(5000, 'x'), false));
  EXPECT_FALSE(gzip_if_worthwhile(std::string(4095, 'x'), true));
  const auto gz = gzip_if_worthwhile(std::string(4096, 'x'), true);
  ASSERT_TRUE(gz);
  // A gzip member needs at least its ten-byte header, which begins with the two gzip magic bytes.
  ASSERT_GE(gz->size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
  EXPECT_EQ(gunzip(*gz), std::string(4096, 'x'));
}

}  // namespace
}  // namespace quorvane::api
