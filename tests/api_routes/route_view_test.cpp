/*
 * Tests the tab view page: the escaping helpers, the relative asset prefix, the one-pass
 * placeholder filling, and the route's headers, values, 304 reply and 404 refusals. The route
 * builds the page from a template by computing ViewValues for the tab and filling them in with
 * fill_view_template. The get helper passes the path, an optional If-None-Match tag and a
 * trailing-slash flag straight to route_get_view.
 */
#include "api_routes/route_view.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "api_routes/header_values.h"
#include "daemon_state/build_id.h"
#include "fixtures.h"

namespace quorvane::api_routes {
namespace {

using namespace testing;

// inm is handed to the route as the If-None-Match value; the 304 test passes the tag with its
// quotes already removed.
Response get(daemon_state::SharedState& state, std::string_view path, bool slash = false,
             const std::optional<std::string>& inm = std::nullopt) {
  api::ResponseWriter w;
  route_get_view(w, state, path, false, inm, slash);
  return parse(w);
}

TEST(ViewValues, InlineScriptAndHtmlEscaping) {
  EXPECT_EQ(json_for_inline_script("a\"b</script>&c"), "a\\\"b\\u003c/script\\u003e\\u0026c");
  EXPECT_EQ(json_for_inline_script("x\ny\\z'\x01"), "x\\ny\\\\z'\\u0001");
  EXPECT_EQ(json_for_inline_script("é"), "é");
  // Escapes < > & and the double quote but leaves the apostrophe alone; text that is already
  // escaped gets escaped again.
  EXPECT_EQ(escape_html_text("a<b&\"c'>"), "a&lt;b&amp;&quot;c'&gt;");
  EXPECT_EQ(escape_html_text("&lt;"), "&amp;lt;");
}

TEST(ViewValues, AssetPrefix) {
  // One "../" for each key segment plus one for the view segment, so "3" gives two and "by-id/abc"
  // gives three; a trailing slash adds one more.
  EXPECT_EQ(view_asset_prefix("3", false), "../../");
  EXPECT_EQ(view_asset_prefix("by-id/abc", false), "../../../");
  EXPECT_EQ(view_asset_prefix("3", true), "../../../");
  EXPECT_EQ(view_asset_prefix("by-id/abc", true), "../../../../");
}

TEST(ViewValues, PlaceholdersFilledInOnePass) {
  // A value holding a placeholder's text is shown as written.
  ViewValues v{"../", "0", "__TAB_BG__ __BUILD_HASH__", "__TAB_KEY__", "#123456", "abc"};
  EXPECT_EQ(fill_view_template("__ASSET_PREFIX__x __TAB_NAME_HTML__ __BUILD_HASH__", v),
            "../x __TAB_BG__ __BUILD_HASH__ abc");
  EXPECT_EQ(fill_view_template("a__ __TAB_NAME_JS____TAB_BG__ __ __TAB_KEY__", v), "a__ __TAB_KEY__#123456 __ 0");
  // An extra leading underscore stays as text and the match starts at the next one, so
  // "___TAB_KEY__" becomes "_0".
  EXPECT_EQ(fill_view_template("___TAB_KEY__ ____BUILD_HASH___", v), "_0 __abc_");
  EXPECT_EQ(fill_view_template("", v), "");
}

TEST(ViewRoute, PageHeadersAndValues) {
  install_test_logger();
  daemon_state::SharedState state;
  auto a = snapshot("id-a", "a<b&\"c'");
  a.color = text("#AbCdEf");
  auto b = snapshot("id-b", "plain");
  // "#12345" is not a six-digit colour, so tab b falls back to a default background (the by-id
  // check expects #002451), while "#AbCdEf" keeps its letter case.
  b.color = text("#12345");
  publish(state, {a, b});

  const Response r = get(state, "/tabs/0/view");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  const std::vector<std::string> names = r.names();
  const std::vector<std::string> extra = {"Cache-Control", "Pragma", "X-Frame-Options", "Content-Security-Policy",
                                          "Referrer-Policy"};
  // std::search requires the five headers to appear next to each other and in this order.
  auto it = std::search(names.begin(), names.end(), extra.begin(), extra.end());
  EXPECT_NE(it, names.end()) << "extra headers in order";
  EXPECT_EQ(r.header("Cache-Control"), "no-store, no-cache, must-revalidate");
  EXPECT_EQ(r.header("Pragma"), "no-cache");
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.header("Content-Security-Policy"),
            "default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src "
            "'self' data:; font-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
            "frame-ancestors 'none'");
  // No "__" is left in the body, so no placeholder went unfilled.
  EXPECT_EQ(r.body.find("__"), std::string::npos);
  EXPECT_NE(r.body.find("<title>a&lt;b&amp;&quot;c' · quorvane</title>"), std::string::npos);
  EXPECT_NE(r.body.find("name: \"a\\u003cb\\u0026\\\"c'\""), std::string::npos);
  EXPECT_NE(r.body.find("key: \"0\""), std::string::npos);
  EXPECT_NE(r.body.find("--tab-bg: #AbCdEf"), std::string::npos);
  EXPECT_NE(r.body.find("href=\"../../assets/xterm-6.0.0.css\""), std::string::npos);
  // The script URL carries the build id as its version query.
  const std::string js = "src=\"../../assets/main.js?version=" + std::string(daemon_state::build_id()) + "\"";
  EXPECT_NE(r.body.find(js), std::string::npos);

  // The two-segment key with a trailing slash needs four "../".
  const Response byid = get(state, "/tabs/by-id/id-b/view", true);
  ASSERT_EQ(byid.status, 200);
  EXPECT_NE(byid.body.find("href=\"../../../../assets/xterm-6.0.0.css\""), std::string::npos);
  EXPECT_NE(byid.body.find("--tab-bg: #002451"), std::string::npos);
  EXPECT_NE(byid.body.find("key: \"by-id/id-b\""), std::string::npos);

  // The same page again with its tag answers 304.
  const Response again = get(state, "/tabs/0/view", false, r.header("ETag").substr(1, 8));
  EXPECT_EQ(again.status, 304);
}

TEST(ViewRoute, Refusals) {
  install_test_logger();
  struct Case {
    const char* path;
    const char* error;
  };
  // 18446744073709551615, the largest uint64, still parses as an index and is out of range; one
  // more, or more digits, fails to parse and reads as not found. A wrong final segment such as
  // "output" makes the key invalid.
  const Case cases[] = {
      {"/tabs/view", "invalid tab key"},
      {"/tabs//view", "invalid tab key"},
      {"/tabs/2/view", "tab index out of range"},
      {"/tabs/18446744073709551615/view", "tab index out of range"},
      {"/tabs/99999999999999999999999/view", "tab not found"},
      {"/tabs/18446744073709551616/view", "tab not found"},
      {"/tabs/by-id/nope/view", "tab not found"},
      {"/tabs/abc/view", "tab not found"},
      {"/tabs/0/output", "invalid tab key"},
  };
  daemon_state::SharedState state;
  publish(state, {snapshot("id-a", "a"), snapshot("id-b", "b")});
  for (const Case& c : cases) {
    const Response r = get(state, c.path);
    EXPECT_EQ(r.status, 404) << c.path;
    EXPECT_EQ(r.body, std::string("{\"error\":\"") + c.error + "\"}") << c.path;
  }
}

}  // namespace
}  // namespace quorvane::api_routes
