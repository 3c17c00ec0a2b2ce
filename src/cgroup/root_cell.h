// The process-wide control-group root: set once at start-up (present or
// absent, with the reason it is absent), read by every per-tab group
// operation. The first value stays.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::cgroup {

// Why there is no root when nothing has set the cell.
inline constexpr std::string_view kWhyNotSetUp = "control groups were not set up";

// Stores the root (or, without one, why there is none) unless the cell was
// already set; returns the cell's root.
const std::optional<std::filesystem::path>& set_tab_cgroup_root(std::optional<std::filesystem::path> root,
                                                                std::string why_absent = {});

// The stored root; absent before the set-up and when groups are off.
const std::optional<std::filesystem::path>& tab_cgroup_root();

// Why the root is absent (kWhyNotSetUp before the set-up); empty with a root.
const std::string& tab_cgroup_absence();

}  // namespace quorvane::cgroup
