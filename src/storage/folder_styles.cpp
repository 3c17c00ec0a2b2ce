#include "storage/folder_styles.h"

#include <utility>

namespace quorvane::storage {
namespace {

std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

lib::RwGuarded<model::FolderStyleMap>& folder_style_table() {
  // Never destroyed: detached threads may read it while the process exits.
  static auto* table = new lib::RwGuarded<model::FolderStyleMap>();
  return *table;
}

void set_folder_styles(model::FolderStyleMap styles) {
  folder_style_table().write([&](model::FolderStyleMap& t) { t.swap(styles); });
  // The previous table is released here, outside the lock.
}

std::optional<model::FolderStyle> match_folder_style(const model::FolderStyleMap& table,
                                                     std::string_view cwd) {
  const std::string_view dir = trim_trailing_slashes(cwd);
  const model::FolderStyle* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& [path, style] : table) {
    const std::string_view rule = trim_trailing_slashes(path);
    // An empty rule (the root, "/") matches only the root itself.
    const bool matches = rule == dir || (!rule.empty() && dir.size() > rule.size() &&
                                         dir.substr(0, rule.size()) == rule && dir[rule.size()] == '/');
    if (!matches) continue;
    // Map order is path order: ">=" lets the later of two equal lengths win.
    if (best == nullptr || rule.size() >= best_len) {
      best = &style;
      best_len = rule.size();
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::optional<model::FolderStyle> folder_style_for(const std::optional<std::string>& cwd) {
  if (!cwd) return std::nullopt;
  return folder_style_table().read(
      [&](const model::FolderStyleMap& t) { return match_folder_style(t, *cwd); });
}

}  // namespace quorvane::storage
