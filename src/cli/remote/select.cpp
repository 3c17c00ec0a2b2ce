/*
 * Resolves an endpoint selector against the saved preferences and builds watch output lines, each
 * joining a shortened tab id, the chunk's byte count, the given length and a one-line preview of
 * the chunk.
 */
#include "cli/remote/select.h"

#include "lib/debug_quote.h"
#include "lib/paths.h"
#include "lib/text.h"
#include "lib/utf8.h"
#include "storage/preferences.h"

namespace quorvane::cli::remote {

namespace {
constexpr std::size_t kShortIdBytes = 8;
constexpr std::size_t kPreviewChars = 60;
constexpr std::size_t kPreviewCut = 57;
}

// The byte-length check rejects unequal labels before the case-folding compare; an id must match
// exactly, case included.
bool endpoint_selected(const model::RemoteEndpoint& ep, std::string_view selector) {
  return (ep.label.size() == selector.size() && lib::ascii_iequals(ep.label, selector)) || ep.id == selector;
}

lib::Result<model::RemoteEndpoint> find_endpoint(const std::vector<model::RemoteEndpoint>& endpoints,
                                                 std::string_view selector) {
  // Endpoints are tried in stored order, so the first whose label or id fits wins.
  for (const auto& ep : endpoints) {
    if (endpoint_selected(ep, selector)) return ep;
  }
  return lib::Error(std::string(kNoEndpointMatched) + lib::debug_quote(selector));
}

lib::Result<model::RemoteEndpoint> match_endpoint(std::string_view selector) {
  const model::Preferences prefs = storage::load_preferences(lib::config_dir());
  return find_endpoint(prefs.remote_endpoints, selector);
}

std::string short_tab_id(std::string_view id) {
  if (id.size() <= kShortIdBytes) return std::string(id);
  std::size_t cut = kShortIdBytes;
  while (cut > 0 && (static_cast<unsigned char>(id[cut]) & 0xC0) == 0x80) --cut;
  return std::string(id.substr(0, cut));
}

std::string output_preview(std::string_view bytes) {
  const std::string text = lib::utf8_lossy(bytes);
  const std::string_view trimmed = lib::trim_ws_end(text);
  // Characters are counted before escaping, so a 60-character text passes whole even if escapes
  // lengthen it; 61 characters keep the first 57 plus the marker.
  if (lib::count_chars(trimmed) <= kPreviewChars) return lib::escape_controls(trimmed);
  return lib::escape_controls(lib::truncate_chars(trimmed, kPreviewCut)) + std::string(kEllipsis);
}

std::string watch_output_line(std::string_view tab_id, std::string_view bytes, std::uint64_t length) {
  return "[" + lib::escape_controls(short_tab_id(tab_id)) + "] +" + std::to_string(bytes.size()) +
         " bytes (len=" + std::to_string(length) + ") " + output_preview(bytes) + "\n";
}

}  // namespace quorvane::cli::remote
