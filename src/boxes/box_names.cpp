/*
 * Names the two boxes and reduces a text to the last element of its path.
 */
#include "boxes/box_names.h"

#include "lib/text.h"

namespace quorvane::boxes {

bool is_box_name(std::string_view name) { return name == kInbox || name == kOutbox; }

std::optional<std::string> safe_basename(std::string_view text) {
  const std::string_view t = lib::trim_ws(text);
  std::string_view last;
  std::size_t pos = 0;
  while (pos <= t.size()) {
    std::size_t slash = t.find('/', pos);
    if (slash == std::string_view::npos) slash = t.size();
    const std::string_view element = t.substr(pos, slash - pos);
    if (!element.empty() && element != ".") last = element;
    pos = slash + 1;
  }
  // "  a/b/./ " is trimmed to "a/b/./" and gives "b"; "x/.." gives none; "/" gives none.
  if (last.empty() || last == "..") return std::nullopt;
  return std::string(last);
}

}  // namespace quorvane::boxes
