/*
 * Reads the system clock as whole seconds or milliseconds since the Unix epoch.
 */
#include "lib/unix_time.h"

#include <chrono>

namespace quorvane::lib {

namespace {

template <class Unit>
std::uint64_t since_epoch() {
  const auto n =
      std::chrono::duration_cast<Unit>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, clamped to 0.
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

}  // namespace

std::uint64_t unix_seconds_now() { return since_epoch<std::chrono::seconds>(); }

std::uint64_t unix_millis_now() { return since_epoch<std::chrono::milliseconds>(); }

}  // namespace quorvane::lib
