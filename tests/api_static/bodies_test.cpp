// The computed bodies: the terminal script's cut, the API catalogue and the
// API description's sources and version line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../api/fake_context.h"
#include "api_static/api_catalog.h"
#include "api_static/embedded.h"
#include "api_static/openapi.h"
#include "api_static/xterm_script.h"

namespace quorvane::api_static {
namespace {

namespace fs = std::filesystem;

// Everything from the last marker to the end is dropped, and earlier markers stay. Text without a
// marker is returned unchanged, and a marker at offset 0 leaves nothing.
TEST(XtermScript, CutBeforeLastSourceMap) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"a();\n//# sourceMappingURL=x.js.map", "a();\n"},
      {"a();\n//# sourceMappingURL=x\nb();\n//# sourceMappingURL=y", "a();\n//# sourceMappingURL=x\nb();\n"},
      {"a();\n", "a();\n"},
      {"", ""},
      {"//# sourceMappingURL=", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cut_source_map(c.in), c.out) << c.in;
}

TEST(XtermScript, ServedScriptIsCutOnce) {
  const std::string_view full = *embedded_file("xterm.js");
  // The served script is 488663 − 488630 = 33 bytes shorter than the embedded file: the trailing
  // source-map line.
  ASSERT_EQ(full.size(), 488663u);
  const std::string_view script = xterm_script();
  EXPECT_EQ(script.size(), 488630u);
  EXPECT_EQ(script.back(), '\n');
  EXPECT_EQ(script.find(kSourceMapMarker), std::string_view::npos);
  // The part cut away starts exactly at the marker.
  EXPECT_EQ(full.substr(script.size()).rfind(kSourceMapMarker, 0), 0u);
  // Kept, not rebuilt: the same bytes of the program every time.
  EXPECT_EQ(xterm_script().data(), full.data());
}

TEST(ApiCatalog, ExactAnswer) {
  api::ResponseWriter w;
  write_api_catalog(w);
  const std::string body =
      "{\"linkset\":[{\"anchor\":\"/.well-known/api-catalog\",\"service-desc\":[{\"href\":\"/openapi.yaml\","
      "\"type\":\"application/yaml\",\"title\":\"quorvane local API (OpenAPI 3.1)\"}]}]}";
  // The head below hard-codes Content-Length: 162, so the body's length is checked first to point
  // at a changed body.
  ASSERT_EQ(body.size(), 162u);
  EXPECT_EQ(w.bytes(),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: application/linkset+json\r\n"
            "X-Robots-Tag: noindex, nofollow, noarchive\r\n"
            "Cache-Control: no-cache\r\n"
            "Content-Length: 162\r\n"
            "\r\n" +
                body);
  // One write, one response: no partial or repeated answer.
  EXPECT_EQ(w.responses(), 1);
}

// Each test gets two candidate source paths in a pid-named temp folder that is re-created in SetUp
// and removed in TearDown.
class OpenApiSources : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-openapi-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    paths_ = {dir_ / "first.yaml", dir_ / "second.yaml"};
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  // The fallback text carries the 0.0.0 placeholder, so the tests can see it replaced by
  // QV_VERSION as well.
  std::string document() { return openapi_document_from(paths_, "built-in version: 0.0.0\n"); }

  fs::path dir_;
  std::vector<fs::path> paths_;
};

TEST_F(OpenApiSources, BuiltInWhenNoneInstalled) {
  EXPECT_EQ(document(), "built-in version: " QV_VERSION "\n");
}

TEST_F(OpenApiSources, FirstCopyWinsAndEveryPlaceholderIsFilled) {
  // Every "version: 0.0.0" is filled in, indented or in the middle of a line; the second file is
  // never read.
  write(paths_[0], "first\n  version: 0.0.0\nx: version: 0.0.0\n");
  write(paths_[1], "second version: 0.0.0\n");
  EXPECT_EQ(document(), "first\n  version: " QV_VERSION "\nx: version: " QV_VERSION "\n");
}

TEST_F(OpenApiSources, SecondCopyWhenFirstIsMissingOrUnusable) {
  write(paths_[1], "second version: 0.0.0\n");
  const std::string second = "second version: " QV_VERSION "\n";
  EXPECT_EQ(document(), second);  // first missing
  // Bytes that are not valid UTF-8 make the first file unusable, so the second is used.
  write(paths_[0], "bad \xff\xfe version: 0.0.0\n");
  EXPECT_EQ(document(), second);  // first not UTF-8
  fs::create_directories(paths_[0].string() + ".d");
  paths_[0] = paths_[0].string() + ".d";
  EXPECT_EQ(document(), second);  // first unreadable (a folder)
}

TEST_F(OpenApiSources, OtherVersionLeftAlone) {
  // Only the exact 0.0.0 placeholder is replaced, and any other version is kept.
  write(paths_[0], "info:\n  version: 1.2.3\n");
  EXPECT_EQ(document(), "info:\n  version: 1.2.3\n");
}

TEST_F(OpenApiSources, ReadAnewOnEveryCall) {
  EXPECT_EQ(document(), "built-in version: " QV_VERSION "\n");
  // Nothing is cached between calls: a file written after one call is used by the next.
  write(paths_[1], "late\n");
  EXPECT_EQ(document(), "late\n");
}

TEST(OpenApi, EmbeddedDocument) {
  const std::string_view embedded = *embedded_file(kOpenApiFile);
  // The embedded copy keeps the placeholder, and fill_version leaves no occurrence of it.
  EXPECT_NE(embedded.find("\n  version: 0.0.0\n"), std::string_view::npos);
  EXPECT_EQ(fill_version(embedded).find("version: 0.0.0"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::api_static
