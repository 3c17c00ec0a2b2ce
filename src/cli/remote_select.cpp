/*
 * Holds the endpoint selector rules in the same form as select.cpp, plus two character-counting
 * helpers: ellipsize shortens texts for the endpoint table, and pad_chars widens them to a column.
 */
#include "cli/remote_select.h"

#include "lib/debug_quote.h"
#include "lib/paths.h"
#include "lib/text.h"
#include "storage/preferences.h"

namespace quorvane::cli::remote {

namespace {
constexpr std::string_view kEllipsis = "\xe2\x80\xa6";
}

bool endpoint_selected(const model::RemoteEndpoint& ep, std::string_view selector) {
  return (ep.label.size() == selector.size() && lib::ascii_iequals(ep.label, selector)) || ep.id == selector;
}

lib::Result<model::RemoteEndpoint> find_endpoint(const std::vector<model::RemoteEndpoint>& endpoints,
                                                 std::string_view selector) {
  for (const auto& ep : endpoints) {
    if (endpoint_selected(ep, selector)) return ep;
  }
  return lib::Error(std::string(kNoEndpointMatched) + lib::debug_quote(selector));
}

lib::Result<model::RemoteEndpoint> match_endpoint(std::string_view selector) {
  const model::Preferences prefs = storage::load_preferences(lib::config_dir());
  return find_endpoint(prefs.remote_endpoints, selector);
}

std::string ellipsize(std::string_view text, std::size_t n) {
  if (lib::count_chars(text) <= n) return std::string(text);
  // n counts characters including the marker: with n 5, a 7-character text keeps 4 characters plus
  // the marker; with n 0, any non-empty text yields the marker alone.
  std::string out = lib::truncate_chars(text, n == 0 ? 0 : n - 1);
  out += kEllipsis;
  return out;
}

std::string pad_chars(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t have = lib::count_chars(text);
  // Width is counted in characters, not display columns, and text that is already wider is
  // returned unchanged.
  if (have < width) out.append(width - have, ' ');
  return out;
}

}  // namespace quorvane::cli::remote
