#include "schedule/zone.h"

#include <exception>

namespace quorvane::schedule {

const date::time_zone* find_zone(std::string_view name) noexcept {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

date::local_seconds to_local(const date::time_zone* zone, std::chrono::sys_seconds t) noexcept {
  std::chrono::seconds offset{0};
  if (zone != nullptr) {
    try {
      offset = zone->get_info(t).offset;
    } catch (const std::exception&) {
      offset = std::chrono::seconds{0};
    }
  }
  return date::local_seconds{(t + offset).time_since_epoch()};
}

std::optional<std::chrono::sys_seconds> to_utc(const date::time_zone* zone, date::local_seconds t) noexcept {
  const std::chrono::sys_seconds as_utc{t.time_since_epoch()};
  if (zone == nullptr) return as_utc;
  try {
    const date::local_info info = zone->get_info(t);
    switch (info.result) {
      case date::local_info::unique:
      case date::local_info::ambiguous:
        return as_utc - info.first.offset;
      case date::local_info::nonexistent:
        return info.second.begin;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace quorvane::schedule
