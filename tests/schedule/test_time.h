// Fixed instants and local times for the schedule tests.
#pragma once

#include <chrono>

#include <date/date.h>

namespace quorvane::schedule::testing {

// Builds a UTC instant with nanosecond precision from civil fields, so tests can probe instants
// just before a change.
inline std::chrono::sys_time<std::chrono::nanoseconds> utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  return date::sys_days{date::year{y} / mo / d} + std::chrono::hours{h} + std::chrono::minutes{mi} +
         std::chrono::seconds{s};
}

inline std::chrono::sys_seconds utc_s(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  // The fields are whole seconds, so flooring to seconds loses nothing.
  return std::chrono::floor<std::chrono::seconds>(utc(y, mo, d, h, mi, s));
}

// Wall-clock time with no zone attached, the form that `state_at` and `next_change` take.
inline date::local_seconds local(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  return date::local_days{date::year{y} / mo / d} + std::chrono::hours{h} + std::chrono::minutes{mi} +
         std::chrono::seconds{s};
}

}  // namespace quorvane::schedule::testing
