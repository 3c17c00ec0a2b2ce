// A tab's network allowlist as given: presets, domain suffixes, address
// ranges. The daemon's default allowlist for new tabs has the same form.
#pragma once

#include <string>
#include <vector>

#include "model/tab_settings.h"

namespace quorvane::headless {

struct NetAllowSettings {
  std::vector<model::NetPreset> presets;
  std::vector<std::string> domains;
  std::vector<std::string> cidrs;

  friend bool operator==(const NetAllowSettings&, const NetAllowSettings&) = default;
};

}  // namespace quorvane::headless
