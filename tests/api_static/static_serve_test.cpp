/*
 * Tests serve_static, which answers requests for a fixed table of paths from built-in bodies and
 * returns false, writing nothing, for any request it does not own. The get helper writes a raw
 * request, parses its head with parse_request_head and passes the request to serve_static,
 * recording whether it answered and the parsed reply. The tests check the table row by row against
 * an independent list, and cover the bodies, entity tags and 304 replies, gzip encoding made once
 * and reused, and bodies shared between answers. The last test runs requests through
 * handle_api_request to show that static answers come before authentication and wake nothing.
 */
#include "api_static/serve.h"

#include <gtest/gtest.h>

#include <string>

#include "../api/fake_context.h"
#include "api/handler.h"
#include "api_static/embedded.h"
#include "api_static/static_table.h"
#include "api_static/xterm_script.h"
#include "lib/counting_allocator.h"
#include "lib/zlib_util.h"

namespace quorvane::api_static {
namespace {

using api::testing::FakeContext;
using api::testing::parse_response;
using api::testing::RawResponse;

struct Answer {
  bool served = false;
  RawResponse response;
};

// Each extra header must end in CRLF. A request that is not served must leave the writer empty, so
// a declined request has no side effects.
Answer get(std::string_view target, std::string_view extra_headers = "", std::string_view method = "GET") {
  std::string raw(method);
  raw.append(" ").append(target).append(" HTTP/1.1\r\nhost: x\r\n").append(extra_headers);
  raw.append("content-length: 0\r\n\r\n");
  auto head = api::parse_request_head(raw);
  EXPECT_TRUE(head);
  api::ResponseWriter w;
  Answer a;
  a.served = serve_static(w, head->request);
  if (!a.served) {
    EXPECT_TRUE(w.bytes().empty()) << target;
  }
  a.response = parse_response(w.text());
  return a;
}

// Decodes a single gzip member; on failure the test fails and an empty string is returned.
std::string gunzip(const std::string& in) {
  auto out = lib::gunzip_member(lib::as_bytes(in));
  EXPECT_TRUE(out.ok());
  return out.ok() ? std::string(out->begin(), out->end()) : std::string();
}

// The paths, types and cache policies as the API serves them, written out
// independently of the table.
struct ExpectedRow {
  std::string_view path, type, cache;
};
// Kept in the same order as kStaticRows, since the test compares the two index by index.
constexpr ExpectedRow kExpected[] = {
    {"/robots.txt", "text/plain; charset=utf-8", "public, max-age=86400"},
    {"/site.webmanifest", "application/manifest+json; charset=utf-8", "public, max-age=86400"},
    {"/favicon.ico", "image/x-icon", "public, max-age=604800"},
    {"/favicon.svg", "image/svg+xml; charset=utf-8", "public, max-age=604800"},
    {"/favicon-16x16.png", "image/png", "public, max-age=604800"},
    {"/favicon-32x32.png", "image/png", "public, max-age=604800"},
    {"/icon-192.png", "image/png", "public, max-age=604800"},
    {"/icon-512.png", "image/png", "public, max-age=604800"},
    {"/apple-touch-icon.png", "image/png", "public, max-age=604800"},
    {"/apple-touch-icon-precomposed.png", "image/png", "public, max-age=604800"},
    {"/assets/main.js", "application/javascript; charset=utf-8", "public, max-age=31536000, immutable"},
    {"/assets/main.css", "text/css; charset=utf-8", "public, max-age=31536000, immutable"},
    {"/assets/term-symbols.woff2", "font/woff2", "public, max-age=31536000, immutable"},
    {"/assets/xterm-6.0.0.js", "application/javascript; charset=utf-8", "public, max-age=31536000, immutable"},
    {"/assets/xterm-6.0.0.css", "text/css; charset=utf-8", "public, max-age=31536000, immutable"},
    {"/assets/xterm-unicode11-6.0.0.js", "application/javascript; charset=utf-8", "public, max-age=31536000, immutable"},
    {"/openapi.yaml", "application/yaml; charset=utf-8", "no-cache"},
    {"/.well-known/api-catalog", "application/linkset+json", "no-cache"},
};

// Rows that read an embedded file count only when that file is built in; rows with any other
// source always count.
bool built_in(const StaticRow& row) {
  return row.source != BodySource::File || embedded_file(row.file).has_value();
}

TEST(StaticServe, EveryRowTypeAndCacheLine) {
  // The row count must match first, or the loop would read past kExpected.
  ASSERT_EQ(std::size(kExpected), kStaticRowCount);
  for (std::size_t i = 0; i < kStaticRowCount; ++i) {
    const StaticRow& row = kStaticRows[i];
    const ExpectedRow& want = kExpected[i];
    SCOPED_TRACE(want.path);
    EXPECT_EQ(row.path, want.path);
    EXPECT_EQ(row.content_type, want.type);
    EXPECT_EQ(row.cache_control, want.cache);

    const Answer a = get(want.path);
    // A row whose file is not built in is simply not static.
    ASSERT_EQ(a.served, built_in(row));
    if (!a.served) continue;
    EXPECT_EQ(a.response.status, 200);
    EXPECT_EQ(a.response.header("Content-Type"), want.type);
    EXPECT_EQ(a.response.header("Cache-Control"), want.cache);
    // Content-Length must match the bytes actually sent, which checks the head against the body.
    EXPECT_EQ(a.response.header("Content-Length"), std::to_string(a.response.body.size()));
    // Only the catalogue goes without entity tag.
    EXPECT_EQ(a.response.has_header("ETag"), row.source != BodySource::ApiCatalog);
  }
}

TEST(StaticServe, RowBodies) {
  EXPECT_EQ(get("/robots.txt").response.body, "User-agent: *\nDisallow: /\n");
  // The script is served with its source-map line already cut.
  EXPECT_EQ(get("/assets/xterm-6.0.0.js").response.body, xterm_script());
  EXPECT_EQ(get("/assets/xterm-6.0.0.css").response.body, *embedded_file("xterm.css"));
  EXPECT_EQ(get("/assets/xterm-unicode11-6.0.0.js").response.body, *embedded_file("addon-unicode11.js"));
  const std::string openapi = get("/openapi.yaml").response.body;
  // The served description starts with the OpenAPI line and carries the build's version, not the
  // placeholder.
  EXPECT_EQ(openapi.rfind("openapi: 3.1.0\n", 0), 0u);
  EXPECT_NE(openapi.find("version: " QV_VERSION "\n"), std::string::npos);
}

TEST(StaticServe, RobotsTagAndNotModified) {
  // The query string is ignored when looking up the path.
  const Answer a = get("/robots.txt?version=7");
  ASSERT_TRUE(a.served);
  EXPECT_EQ(a.response.header("ETag"), "\"8fa48442\"");

  // A trailing slash finds the same row. A matching tag gets 304 with the cache policy still sent
  // and an empty body.
  const Answer nm = get("/robots.txt/", "if-none-match: \"8fa48442\"\r\n");
  ASSERT_TRUE(nm.served);
  EXPECT_EQ(nm.response.status, 304);
  EXPECT_EQ(nm.response.header("Cache-Control"), "public, max-age=86400");
  EXPECT_TRUE(nm.response.body.empty());

  // A weak tag does not match, so the full body comes back.
  EXPECT_EQ(get("/robots.txt", "if-none-match: W/\"8fa48442\"\r\n").response.status, 200);
}

TEST(StaticServe, TerminalScriptGzip) {
  const Answer a = get("/assets/xterm-6.0.0.js", "accept-encoding: gzip\r\n");
  ASSERT_TRUE(a.served);
  EXPECT_EQ(a.response.header("Content-Encoding"), "gzip");
  const std::string tag = a.response.header("ETag");
  ASSERT_GE(tag.size(), 4u);
  // The gzip form's tag ends in -gz, keeping it distinct from the identity tag so a cached copy of
  // one encoding never answers for the other.
  EXPECT_EQ(tag.substr(tag.size() - 4), "-gz\"");
  EXPECT_EQ(gunzip(a.response.body), xterm_script());

  // The tag without its surrounding quotes, re-quoted in the If-None-Match header below.
  const std::string bare = tag.substr(1, tag.size() - 2);
  EXPECT_EQ(get("/assets/xterm-6.0.0.js", "accept-encoding: gzip\r\nif-none-match: \"" + bare + "\"\r\n")
                .response.status,
            304);
}

// The gzip form is made once: a later gzip answer allocates no more than an
// identity answer of the same file (compressing would add zlib's state).
TEST(StaticServe, GzipFormIsNotRebuiltPerRequest) {
  get("/assets/xterm-6.0.0.js", "accept-encoding: gzip\r\n");
  // Counts the allocations made during a single serve_static call. The gzip request before this
  // lambda builds the compressed form, so the measured gzip answer finds it ready.
  const auto allocations = [](std::string_view headers) {
    std::string raw = "GET /assets/xterm-6.0.0.js HTTP/1.1\r\n";
    raw.append(headers).append("content-length: 0\r\n\r\n");
    const auto head = api::parse_request_head(raw);
    api::ResponseWriter w;
    const std::uint64_t before = lib::alloc_count();
    EXPECT_TRUE(serve_static(w, head->request));
    return lib::alloc_count() - before;
  };
  // Not rebuilding the gzip form per request means its answer needs no more allocations than the
  // plain one.
  EXPECT_LE(allocations("accept-encoding: gzip\r\n"), allocations(""));
}

// Constant bodies go out as one shared copy: an answer holds the head only,
// and every answer to the same path (and encoding) points at the same bytes.
TEST(StaticServe, ConstantBodiesAreShared) {
  // Covers an embedded file, the description with its version filled in and a literal body, each
  // with and without gzip.
  for (const char* target : {"/assets/xterm-6.0.0.js", "/openapi.yaml", "/robots.txt"}) {
    for (const char* headers : {"", "accept-encoding: gzip\r\n"}) {
      std::string raw = std::string("GET ") + target + " HTTP/1.1\r\n";
      raw.append(headers).append("content-length: 0\r\n\r\n");
      const auto head = api::parse_request_head(raw);
      ASSERT_TRUE(head);
      api::ResponseWriter first, second;
      ASSERT_TRUE(serve_static(first, head->request));
      ASSERT_TRUE(serve_static(second, head->request));
      ASSERT_FALSE(first.shared().bytes.empty()) << target << headers;
      // Both answers point at the same body bytes, which shows the body is shared rather than
      // copied.
      EXPECT_EQ(first.shared().bytes.data(), second.shared().bytes.data()) << target << headers;
      // The writer's own bytes end right after the blank line, so it holds only the head.
      EXPECT_EQ(first.bytes().find("\r\n\r\n") + 4, first.bytes().size()) << target << headers;
    }
  }
}

TEST(StaticServe, NotStatic) {
  // Other methods, unknown paths and unversioned asset names are declined, leaving them to the
  // normal routes.
  EXPECT_FALSE(get("/robots.txt", "", "POST").served);
  EXPECT_FALSE(get("/robots.txt", "", "DELETE").served);
  EXPECT_FALSE(get("/robots").served);
  EXPECT_FALSE(get("/assets/xterm.js").served);
  EXPECT_FALSE(get("/tabs").served);
}

// Through the request handler: static answers need no token, wake nothing,
// and any other method on a static path is routed like any request.
TEST(StaticServe, BeforeAuthentication) {
  FakeContext ctx;
  // Installs serve_static as the static hook of the fake handler context.
  ctx.table.set_static(&serve_static);
  const api::PeerInfo peer{true};

  const auto run = [&](std::string_view request) { return parse_response(api::handle_api_request(request, peer, ctx)); };
  // A wrong bearer token is ignored because the static answer comes first.
  const RawResponse wrong = run("GET /robots.txt HTTP/1.1\r\nauthorization: Bearer nope\r\ncontent-length: 0\r\n\r\n");
  EXPECT_EQ(wrong.status, 200);
  EXPECT_EQ(wrong.body, "User-agent: *\nDisallow: /\n");
  // HEAD sends the catalogue's Content-Length of 162 with no body.
  const RawResponse head = run("HEAD /.well-known/api-catalog HTTP/1.1\r\ncontent-length: 0\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "162");
  EXPECT_TRUE(head.body.empty());
  // No static answer, GET or HEAD, wakes anything.
  EXPECT_EQ(ctx.wakes, 0);

  // POST on a static path goes through authentication like any request, so without a token it gets
  // 401.
  EXPECT_EQ(run("POST /robots.txt HTTP/1.1\r\ncontent-length: 0\r\n\r\n").status, 401);
  const RawResponse post = run(std::string("POST /robots.txt HTTP/1.1\r\nauthorization: Bearer ") +
                               api::testing::kMaster + "\r\ncontent-length: 0\r\n\r\n");
  // With the master token the request reaches the router, which knows no POST /robots.txt; this
  // routed request is the only one that wakes.
  EXPECT_EQ(post.status, 404);
  EXPECT_EQ(post.body, "{\"error\":\"not found\"}");
  EXPECT_EQ(ctx.wakes, 1);
}

}  // namespace
}  // namespace quorvane::api_static
