// The values held by a tab's per-tab state files: its saved screen text (one
// JSON string), its agent's token counters (a compact TokenUsage object), and
// its uptime and energy (one JSON number each). Savers write through the
// crash-safe writer; loaders read the file, then its .bak copy, and give
// nothing when neither holds exactly one value of the right kind.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/state_file.h"
#include "model/tab_settings.h"
#include "storage/saved_text_tail.h"

namespace quorvane::storage {

// Whole-text readers: exactly one value, white space (blank, tab, line feed,
// carriage return) allowed around it, anything else refused.
std::optional<std::string> json_string_from_text(std::string_view text);
std::optional<model::TokenUsage> token_usage_from_json(std::string_view text);
// Any JSON number, integers included, as a 64-bit float.
std::optional<double> json_f64_from_text(std::string_view text);

// The JSON text of a number: shortest round-trip form, "null" when not finite.
std::string number_state_text(double value);

void save_number_state(const std::filesystem::path& dir, const std::filesystem::path& target, double value,
                       lib::StateFs& fs = lib::real_state_fs());
// The text of a token counters file.
std::string tokens_state_text(const model::TokenUsage& tokens);

// With lib::FolderSync::kLater the caller syncs the state folder once for
// its writes (lib::per_tab_state_dir).
void save_output_state(const std::filesystem::path& state_root, std::string_view tab_name, std::string_view text,
                       lib::StateFs& fs = lib::real_state_fs(), lib::FolderSync folder = lib::FolderSync::kNow);
void save_tokens_state(const std::filesystem::path& state_root, std::string_view tab_name,
                       const model::TokenUsage& tokens, lib::StateFs& fs = lib::real_state_fs());
void save_uptime_state(const std::filesystem::path& state_root, std::string_view tab_name, double seconds,
                       lib::StateFs& fs = lib::real_state_fs());
void save_power_state(const std::filesystem::path& state_root, std::string_view tab_name, double watt_hours,
                      lib::StateFs& fs = lib::real_state_fs());

std::optional<std::string> load_output_state(const std::filesystem::path& state_root, std::string_view tab_name,
                                             lib::StateFs& fs = lib::real_state_fs());
// A tab's saved screen text, its files opened now and read later: a rename
// of the tab meanwhile (which moves its files) changes nothing of what is
// read.
struct OpenedOutputState {
  lib::OpenedPerTabState files;
  // Only the tail `keep` keeps, read from the file's end, no more than
  // `max_bytes` of it (read_json_string_tail), the file and then its .bak
  // copy. `read_at` reads the files (pread when none is given).
  std::optional<std::string> read_tail(const KeepTail& keep, std::uint64_t max_bytes,
                                       const ReadAt& read_at = {}) const;
};
OpenedOutputState open_output_state(const std::filesystem::path& state_root, std::string_view tab_name,
                                    const lib::PerTabStandIns& stand_ins = {});

// The readers below read each file's stand-in (lib::PerTabStandIns) too.
std::optional<model::TokenUsage> load_tokens_state(const std::filesystem::path& state_root,
                                                   std::string_view tab_name, lib::StateFs& fs = lib::real_state_fs(),
                                                   const lib::PerTabStandIns& stand_ins = {});
// `path` from uptime_state_path or power_state_path.
std::optional<double> load_number_state(const std::filesystem::path& path, lib::StateFs& fs = lib::real_state_fs(),
                                        const lib::PerTabStandIns& stand_ins = {});

}  // namespace quorvane::storage
