// The identity of this build: the version line of the daemon's start-up log.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::daemon_state {

inline constexpr std::string_view kProgramName = "quorvane-headless";

// The 12 hexadecimal digits of the revision the build was configured from.
std::string_view build_id();

// "quorvane-headless v<version> (<build id>)".
std::string version_line();

}  // namespace quorvane::daemon_state
