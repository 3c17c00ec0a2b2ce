/*
 * Holds the JSON specs of the per-tab settings records and reader and writer entry points that
 * forward to the JsonCodec of each type. Readers take one value at the reader's cursor and return
 * false on failure. Writers emit a key into an object the caller already opened, then the value.
 * Whether to write at all is left to the caller.
 */
#include "model/tab_settings.h"

namespace quorvane::model {

// Linear search of the JsonEnumWords table; a value not in the table yields an empty view.
std::string_view net_preset_word(NetPreset p) {
  for (const auto& e : JsonEnumWords<NetPreset>::words) {
    if (e.value == p) return e.word;
  }
  return {};
}

// Every limit is optional. left_off lets the array form stop early, and omit_when_empty keeps an
// unset limit out of the written object.
const JsonRecordSpec<TabResourceLimits>& TabResourceLimits::json_spec() {
  static const JsonRecordSpec<TabResourceLimits> spec(
      "TabResourceLimits",
      optional_field("memory_max", &TabResourceLimits::memory_max).left_off().omit_when_empty(),
      optional_field("cpu_quota_percent", &TabResourceLimits::cpu_quota_percent)
          .left_off()
          .omit_when_empty(),
      optional_field("tasks_max", &TabResourceLimits::tasks_max).left_off().omit_when_empty());
  return spec;
}

const JsonRecordSpec<SshAgentConfig>& SshAgentConfig::json_spec() {
  static const JsonRecordSpec<SshAgentConfig> spec(
      "SshAgentConfig",
      optional_field("key", &SshAgentConfig::key).left_off().omit_when_empty());
  return spec;
}

// Both counters are required, so a token object missing either one fails.
const JsonRecordSpec<TokenUsage>& TokenUsage::json_spec() {
  static const JsonRecordSpec<TokenUsage> spec(
      "TokenUsage",
      required_field("input", &TokenUsage::input),
      required_field("output", &TokenUsage::output));
  return spec;
}

const JsonRecordSpec<FolderStyle>& FolderStyle::json_spec() {
  static const JsonRecordSpec<FolderStyle> spec(
      "FolderStyle",
      optional_field("color", &FolderStyle::color).left_off().omit_when_empty(),
      optional_field("badge", &FolderStyle::badge).left_off().omit_when_empty());
  return spec;
}

bool limits_from_json(JsonReader& r, TabResourceLimits& out) {
  return JsonCodec<TabResourceLimits>::read(r, out);
}

bool read_net_preset_list(JsonReader& r, std::vector<NetPreset>& out) {
  return JsonCodec<std::vector<NetPreset>>::read(r, out);
}

// The optional codec reads null as no schedule, unlike the plain record readers here, which fail
// on null.
bool tab_schedule_from_json(JsonReader& r, std::optional<TabSchedule>& out) {
  return JsonCodec<std::optional<TabSchedule>>::read(r, out);
}

bool ssh_agent_config_from_json(JsonReader& r, std::optional<SshAgentConfig>& out) {
  return JsonCodec<std::optional<SshAgentConfig>>::read(r, out);
}

bool token_usage_visit(JsonReader& r, TokenUsage& out) {
  return JsonCodec<TokenUsage>::read(r, out);
}

bool folder_style_from_json(JsonReader& r, FolderStyleMap& out) {
  return JsonCodec<FolderStyleMap>::read(r, out);
}

void write_limits_field(JsonWriter& w, std::string_view key, const TabResourceLimits& limits) {
  w.key(key);
  JsonCodec<TabResourceLimits>::write(w, limits);
}

void write_net_presets_field(JsonWriter& w, std::string_view key,
                             const std::vector<NetPreset>& presets) {
  w.key(key);
  JsonCodec<std::vector<NetPreset>>::write(w, presets);
}

// The key is fixed as tokens; callers write it only when the counters are present.
void write_tokens_field(JsonWriter& w, const TokenUsage& tokens) {
  w.key("tokens");
  JsonCodec<TokenUsage>::write(w, tokens);
}

}  // namespace quorvane::model
