// GET /tabs/<key>/view: the browser viewer page of one tab, made from the
// embedded page template with six values filled in per request. Everything
// else the page loads is static and cacheable behind its ?version= query.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/writers.h"
#include "api_routes/route_rename.h"
#include "api_routes/route_tab_create.h"
#include "daemon_state/shared_state.h"

namespace quorvane::api_routes {

inline constexpr std::string_view kViewSuffix = "/view";
inline constexpr std::string_view kViewTemplateFile = "view.html";
inline constexpr std::string_view kViewContentType = "text/html; charset=utf-8";
inline constexpr std::string_view kDefaultTabBg = "#002451";
inline constexpr std::string_view kViewExtraHeaders =
    "Cache-Control: no-store, no-cache, must-revalidate\r\n"
    "Pragma: no-cache\r\n"
    "X-Frame-Options: DENY\r\n"
    "Content-Security-Policy: default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'self' "
    "'unsafe-inline'; img-src 'self' data:; font-src 'self'; connect-src 'self'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'\r\n"
    "Referrer-Policy: no-referrer\r\n";

// The values one page is filled with.
struct ViewValues {
  std::string asset_prefix;
  std::string tab_key;
  std::string name_html;
  std::string name_js;
  std::string bg;
  std::string build_hash;
};

// "../" once per non-empty segment of `tab_key`, once more, and once more
// again when the request path had a trailing slash.
std::string view_asset_prefix(std::string_view tab_key, bool had_trailing_slash);

// "&" first, then "<", ">" and the double quote as HTML entities; nothing
// else changes.
std::string escape_html_text(std::string_view text);

// `page` with every placeholder replaced, in the fixed order, each over the
// whole text produced so far.
std::string fill_view_template(std::string_view page, const ViewValues& values);

void route_get_view(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                    bool accepts_gzip, const std::optional<std::string>& if_none_match, bool had_trailing_slash);

}  // namespace quorvane::api_routes
