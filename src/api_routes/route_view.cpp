/*
 * Builds a tab's browser viewer page. route_get_view resolves the tab under the lock, copies its
 * name and colour into ViewFacts, and builds the per-request values with view_asset_prefix,
 * escape_html_text and the shared JSON and colour helpers. fill_view_template puts those values
 * into the embedded template. The page is sent through write_cached_response, which honours gzip
 * and If-None-Match, along with the extra no-cache and framing headers.
 */
#include "api_routes/route_view.h"

#include <algorithm>
#include <utility>

#include "api/request.h"
#include "api/tab_key.h"
#include "api_routes/header_values.h"
#include "api_routes/snapshot_view.h"
#include "api_static/embedded.h"
#include "daemon_state/build_id.h"
#include "lib/log.h"

namespace quorvane::api_routes {
namespace {

constexpr std::string_view kViewLogTarget = "quorvane::api::view";

// Searching resumes after the inserted text, so a replacement that contains `from` (as "&amp;"
// contains "&") is not replaced again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// What the page needs of the tab, copied under the shared-state lock.
struct ViewFacts {
  std::string name;
  std::string color;
};

}  // namespace

// Counts "../" hops. Key "a/b" without a trailing slash gives 1 + 2 segments = "../../../". Empty
// segments, as in "a//b" or a trailing "/", add nothing.
std::string view_asset_prefix(std::string_view tab_key, bool had_trailing_slash) {
  std::size_t hops = 1 + (had_trailing_slash ? 1 : 0);
  std::size_t start = 0;
  // `<=` lets the last segment be counted when the key has no closing slash.
  while (start <= tab_key.size()) {
    std::size_t end = tab_key.find('/', start);
    if (end == std::string_view::npos) end = tab_key.size();
    if (end > start) ++hops;
    start = end + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < hops; ++i) out.append("../");
  return out;
}

// "&" goes first so the entities added by the later replacements are not escaped a second time.
std::string escape_html_text(std::string_view text) {
  std::string out(text);
  replace_all(out, "&", "&amp;");
  replace_all(out, "<", "&lt;");
  replace_all(out, ">", "&gt;");
  replace_all(out, "\"", "&quot;");
  return out;
}

std::string fill_view_template(std::string_view page, const ViewValues& v) {
  // One pass over the template: a value is never searched again, so a tab
  // name that holds a placeholder's text is shown as written.
  const std::pair<std::string_view, const std::string*> fills[] = {
      {"__ASSET_PREFIX__", &v.asset_prefix}, {"__TAB_KEY__", &v.tab_key},   {"__TAB_NAME_HTML__", &v.name_html},
      {"__TAB_NAME_JS__", &v.name_js},       {"__TAB_BG__", &v.bg},         {"__BUILD_HASH__", &v.build_hash},
  };
  std::string out;
  out.reserve(page.size() + 256);
  std::size_t pos = 0;
  // At each "__" the placeholders are tried in turn. With no match one "_" is copied and the scan
  // moves on by one, so "___TAB_KEY__" yields "_" followed by the key.
  while (pos < page.size()) {
    const std::size_t mark = page.find("__", pos);
    if (mark == std::string_view::npos) break;
    out.append(page.substr(pos, mark - pos));
    const std::string_view rest = page.substr(mark);
    const std::string* value = nullptr;
    std::size_t length = 0;
    for (const auto& [name, text] : fills) {
      if (rest.starts_with(name)) {
        value = text;
        length = name.size();
        break;
      }
    }
    if (value) {
      out.append(*value);
      pos = mark + length;
    } else {
      out.push_back('_');
      pos = mark + 1;
    }
  }
  // Appends everything after the last "__" found, or the whole page when it has none.
  out.append(page.substr(std::min(pos, page.size())));
  return out;
}

void route_get_view(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                    bool accepts_gzip, const std::optional<std::string>& if_none_match, bool had_trailing_slash) {
  const std::optional<api::TabKeyRef> ref = api::cut_tab_key(path, kViewSuffix);
  // An empty key is refused as well, since no tab can be named by it.
  if (!ref || ref->text.empty()) {
    api::write_json_error(w, 404, kInvalidTabKey);
    return;
  }
  const std::string_view key = ref->text;

  // Name and colour stay empty when the snapshot carries none.
  ViewFacts facts;
  // A key past 64 bits resolves to nothing, as on the files routes.
  const api::TabLookup found = state.data().with([&](daemon_state::SharedStateData& d) {
    const api::TabLookup f = find_snapshot(d.snapshots, *ref);
    if (!f.index) return f;
    const daemon_state::TabSnapshot& s = d.snapshots[*f.index];
    if (s.name) facts.name = *s.name;
    if (s.color) facts.color = *s.color;
    return f;
  });
  if (found.out_of_range) {
    api::write_json_error(w, 404, kIndexOutOfRange);
    return;
  }
  if (!found.index) {
    api::write_json_error(w, 404, kTabNotFound);
    return;
  }

  // A template missing from the build is logged and answered 500 rather than served empty.
  const std::optional<std::string_view> page = api_static::embedded_file(kViewTemplateFile);
  if (!page) {
    QV_ERROR(kViewLogTarget, "viewer page template {} is not built in", kViewTemplateFile);
    api::write_json_error(w, 500, "viewer page unavailable");
    return;
  }
  ViewValues values;
  values.asset_prefix = view_asset_prefix(key, had_trailing_slash);
  values.tab_key = std::string(key);
  values.name_html = escape_html_text(facts.name);
  values.name_js = json_for_inline_script(facts.name);
  // A colour that fails is_hex_color is replaced by kDefaultTabBg, so only a checked colour
  // reaches the page's background.
  values.bg = is_hex_color(facts.color) ? facts.color : std::string(kDefaultTabBg);
  values.build_hash = std::string(daemon_state::build_id());
  api::write_cached_response(w, kViewContentType, fill_view_template(*page, values), accepts_gzip, if_none_match,
                             kViewExtraHeaders);
}

}  // namespace quorvane::api_routes
