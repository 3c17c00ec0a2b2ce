// Per-tab settings records carried between memory, the state files and the
// API: resource limits, allowlist presets, the per-tab SSH agent, the coding
// agent's token counters and folder style rules (the lock schedule is in
// model/tab_schedule.h).
//
// Writers leave out what holds its default: a limits record writes only the
// limits that are set, an agent without a key is {}, a style writes only the
// texts it has. Containers leave out an empty limits record, an empty preset
// list and absent token counters altogether.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/json_record.h"
#include "model/tab_schedule.h"

namespace quorvane::model {

// A named preset of a tab's network allowlist; expanding it into allowlist
// entries is the isolation code's business. Lists keep order and repeats.
enum class NetPreset { kClaudeCode, kCloudflare };

template <>
struct JsonEnumWords<NetPreset> {
  static constexpr std::array<JsonEnumWord<NetPreset>, 2> words{{
      {NetPreset::kClaudeCode, "claude-code"},
      {NetPreset::kCloudflare, "cloudflare"},
  }};
};

// "claude-code" or "cloudflare".
std::string_view net_preset_word(NetPreset p);

// Caps of a tab's control group. `memory_max` is the size text exactly as
// given (a byte count or a number with K/M/G/T; lib::parse_memory_size is its
// grammar); the record never parses it. `cpu_quota_percent` is a share of one
// CPU in percent. All three members read null as absent.
struct TabResourceLimits {
  std::optional<std::string> memory_max;
  std::optional<std::uint32_t> cpu_quota_percent;
  std::optional<std::uint64_t> tasks_max;

  // No limit set.
  bool empty() const { return !memory_max && !cpu_quota_percent && !tasks_max; }

  static const JsonRecordSpec<TabResourceLimits>& json_spec();
  friend bool operator==(const TabResourceLimits&, const TabResourceLimits&) = default;
};

// Its presence asks for a per-tab SSH agent; `key` is a private key file to
// load into it (absent: the agent starts with no key).
struct SshAgentConfig {
  std::optional<std::string> key;

  static const JsonRecordSpec<SshAgentConfig>& json_spec();
  friend bool operator==(const SshAgentConfig&, const SshAgentConfig&) = default;
};

// Token counters of the coding agent running in a tab.
struct TokenUsage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;

  static const JsonRecordSpec<TokenUsage>& json_spec();
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// Style of tabs whose working directory lies inside a folder: background
// colour "#RRGGBB" and a short badge. Neither text is checked here.
struct FolderStyle {
  std::optional<std::string> color;
  std::optional<std::string> badge;

  static const JsonRecordSpec<FolderStyle>& json_spec();
  friend bool operator==(const FolderStyle&, const FolderStyle&) = default;
};

// Folder path to style, in byte order of the path; a path given twice in a
// document keeps the later rule.
using FolderStyleMap = std::map<std::string, FolderStyle>;

// ---- readers of one value at the reader's cursor (fail the document on error)

bool limits_from_json(JsonReader& r, TabResourceLimits& out);         // null fails
bool read_net_preset_list(JsonReader& r, std::vector<NetPreset>& out);  // null fails
bool tab_schedule_from_json(JsonReader& r, std::optional<TabSchedule>& out);  // null: absent
bool ssh_agent_config_from_json(JsonReader& r, std::optional<SshAgentConfig>& out);  // null: absent
bool token_usage_visit(JsonReader& r, TokenUsage& out);               // null fails
bool folder_style_from_json(JsonReader& r, FolderStyleMap& out);      // null fails

// ---- member writers: each writes `key` and its value into the open object;
// callers call them only when the value is to be written.

void write_limits_field(JsonWriter& w, std::string_view key, const TabResourceLimits& limits);
void write_net_presets_field(JsonWriter& w, std::string_view key,
                             const std::vector<NetPreset>& presets);
void write_tokens_field(JsonWriter& w, const TokenUsage& tokens);

}  // namespace quorvane::model
