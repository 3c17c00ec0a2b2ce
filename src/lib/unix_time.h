// The wall clock as Unix time, for stamps written into files and notes.
#pragma once

#include <cstdint>

namespace quorvane::lib {

// The current Unix time in whole seconds / milliseconds (0 before 1970).
std::uint64_t unix_seconds_now();
std::uint64_t unix_millis_now();

}  // namespace quorvane::lib
