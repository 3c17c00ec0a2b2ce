// TO BE REPLACED by the shared records of the data model once they land:
// minimal plain forms of the per-tab settings that spawning reads. Only the
// members spawning touches are here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::headless {

// An allowlist preset ("claude-code" or "cloudflare" in JSON).
enum class NetPreset { ClaudeCode, Cloudflare };

// A tab's network allowlist as given: presets, domain suffixes, address ranges.
struct NetAllowSettings {
  std::vector<NetPreset> presets;
  std::vector<std::string> domains;
  std::vector<std::string> cidrs;
};

// Its presence asks for a per-tab SSH agent; `key` is a key file to load.
struct SshAgentConfig {
  std::optional<std::string> key;
};

// A tab's resource limits, each optional.
struct TabResourceLimits {
  std::optional<std::string> memory_max;
  std::optional<std::uint32_t> cpu_quota_percent;
  std::optional<std::uint64_t> tasks_max;
};

}  // namespace quorvane::headless
