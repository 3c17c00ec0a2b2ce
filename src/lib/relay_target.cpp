#include "lib/relay_target.h"

#include "lib/guarded.h"

namespace quorvane::lib {
namespace {
// Never destroyed, so API threads still running at exit can read it.
RwGuarded<std::optional<RelayTarget>>& table() {
  static auto* t = new RwGuarded<std::optional<RelayTarget>>();
  return *t;
}
}  // namespace

void set_relay_config(std::optional<RelayTarget> target) {
  table().write([&](std::optional<RelayTarget>& v) { v.swap(target); });
  // The previous target is released here, outside the lock.
}

std::optional<RelayTarget> relay_config_snapshot() {
  return table().read([](const std::optional<RelayTarget>& v) { return v; });
}

}  // namespace quorvane::lib
