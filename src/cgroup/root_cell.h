// The process-wide control-group root: set once at start-up (present or
// absent), read by every per-tab group operation. The first value stays.
#pragma once

#include <filesystem>
#include <optional>

namespace quorvane::cgroup {

// Stores the root unless the cell was already set; returns the cell's value.
const std::optional<std::filesystem::path>& set_tab_cgroup_root(std::optional<std::filesystem::path> root);

// The stored root; absent before the set-up and when groups are off.
const std::optional<std::filesystem::path>& tab_cgroup_root();

}  // namespace quorvane::cgroup
