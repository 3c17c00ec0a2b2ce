/*
 * Supplies the build id compiled in through QV_BUILD_ID, or a fixed fallback, and the version line
 * built from it.
 */
#include "daemon_state/build_id.h"

#include <fmt/format.h>

#ifndef QV_BUILD_ID
#define QV_BUILD_ID "000000000000"
#endif

namespace quorvane::daemon_state {

std::string_view build_id() { return QV_BUILD_ID; }

std::string version_line() { return fmt::format("{} v{} ({})", kProgramName, QV_VERSION, build_id()); }

}  // namespace quorvane::daemon_state
