// The texts and the testable body of `flags`.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "agents/flags.h"
#include "cli/client_io.h"

namespace quorvane::cli {

// The precedence stated here has to match the order flags_listing checks: environment, then
// persisted file, then default.
inline constexpr std::string_view kFlagsHeading =
    "Agent instrumentation flags (effective \xE2\x80\x94 env wins, then persisted, then default):";
// These three labels fill the listing's source column, which is padded to 9 characters.
inline constexpr std::string_view kSourceEnv = "env";
inline constexpr std::string_view kSourcePersisted = "persisted";
inline constexpr std::string_view kSourceDefault = "default";
inline constexpr std::string_view kFlagsPersistedLine = "Persisted file: {}";
inline constexpr std::string_view kFlagsSetWith = "Set with: flags <name> on|off|default";
inline constexpr std::string_view kFlagsErrPrefix = "quorvane flags";
// The placeholder takes the lone word given, which is treated as a flag name lacking its value.
inline constexpr std::string_view kFlagsUsage = "quorvane flags: usage: flags {} <on|off|default>";
// Takes the unknown name and the comma-separated list of known names.
inline constexpr std::string_view kFlagsUnknown = "quorvane flags: unknown flag '{}'. Known: {}";
inline constexpr std::string_view kFlagsNotAWord = "quorvane flags: '{}' is not on/off/default";
// Takes the flag name, then on or off.
inline constexpr std::string_view kFlagSet = "flag '{}' set to {} (applies on next launch).";
inline constexpr std::string_view kFlagCleared =
    "flag '{}' cleared \xE2\x80\x94 reverts to env/default (applies on next launch).";

// The listing (the file read directly, not through the cache).
std::string flags_listing(const std::filesystem::path& state_root, const agents::EnvLookup& env);
// `flags` over an explicit state root and environment.
int run_flags(Args args, const std::filesystem::path& state_root, const agents::EnvLookup& env);

}  // namespace quorvane::cli
