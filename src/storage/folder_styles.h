// The process-wide folder-style table: folder path to FolderStyle, in byte
// order of the path, behind a read-write lock. It is only ever replaced whole
// (at start-up and when the preferences file changes) and read by
// folder_style_for for every tab of every snapshot.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/guarded.h"
#include "model/tab_settings.h"

namespace quorvane::storage {

// The table itself; empty until the daemon's start-up sets it.
lib::RwGuarded<model::FolderStyleMap>& folder_style_table();

// Replaces the whole table.
void set_folder_styles(model::FolderStyleMap styles);

// The style of the folder holding `cwd`, from `table`. Trailing "/" are
// removed from the directory and from each rule's path; a rule matches when
// its trimmed path equals the trimmed directory or is a prefix of it followed
// there by "/"; a rule for the root ("/") matches only the root. The longest
// trimmed path wins; of two equally long ones the later in path order.
std::optional<model::FolderStyle> match_folder_style(const model::FolderStyleMap& table,
                                                     std::string_view cwd);

// match_folder_style over the process-wide table, under its read lock; an
// absent directory gives none.
std::optional<model::FolderStyle> folder_style_for(const std::optional<std::string>& cwd);

}  // namespace quorvane::storage
