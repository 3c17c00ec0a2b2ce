// The preferences file: <config root>/quorvane/preferences.json, with the
// system file /etc/quorvane/preferences.json as a read fall-back that is never
// written. The record is never cached: users load it when they need it and
// save the whole record after a change.
//
// Saving is crash-safe (lib::DurableFile: unique temporary file created 0600,
// fsync, rename, directory fsync), and a user file that exists but cannot be read or parsed
// is never overwritten: the save is refused with an error naming the file,
// so a hand-edited file with a typo is not replaced by defaults.
//
// Every function takes the system file as a parameter defaulting to the real
// one, so tests never look at /etc.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "lib/guarded.h"
#include "lib/result.h"
#include "model/preferences.h"

namespace quorvane::storage {

inline constexpr std::string_view kPreferencesFileName = "preferences.json";
inline constexpr std::string_view kSystemPreferencesFile = "/etc/quorvane/preferences.json";

inline constexpr std::string_view kPreferencesRefusedMessage =
    "refusing to overwrite {}: the file exists but cannot be read or parsed";
inline constexpr std::string_view kPreferencesWriteMessage = "cannot write {}: {}";

// <config root>/quorvane/preferences.json
std::filesystem::path user_preferences_path(const std::filesystem::path& config_root);

// The file the reload step watches and the generic editors edit: the user
// file when its metadata can be read (following links), else the system file
// when its can, else the user file.
std::filesystem::path preferences_path(
    const std::filesystem::path& config_root,
    const std::filesystem::path& system_file = std::filesystem::path(kSystemPreferencesFile));
// The same with config_dir() as the root.
std::filesystem::path preferences_path();

// The record of one file, or nothing on any read or parse error (nothing is
// reported).
std::optional<model::Preferences> read_preferences_file(const std::filesystem::path& path);

// The user file's record, else the system file's, else the default record.
// A user file that exists but does not parse is passed over.
model::Preferences load_preferences(
    const std::filesystem::path& config_root,
    const std::filesystem::path& system_file = std::filesystem::path(kSystemPreferencesFile));

// Writes the record's pretty text to the user file (never the system file,
// also when the record came from it), creating root/quorvane as needed.
// Refused when the user file exists but cannot be read or parsed. The
// daemon's callers skip it in read-only mode.
lib::Status save_preferences(const std::filesystem::path& config_root, const model::Preferences& prefs);

// Replaces the whole content of a preferences file crash-safely
// (lib::write_durably): a unique temporary file beside it (mode 0600 from
// its creation), fsync, rename onto the name, fsync of the directory. A symbolic link at `file` is kept and its
// target replaced. For every writer of the file (the generic editors too).
lib::Status write_preferences_file(const std::filesystem::path& file, std::string_view text);

// Modification time as seconds and nanoseconds.
struct FileMtime {
  std::int64_t sec = 0;
  std::uint32_t nsec = 0;
  friend bool operator==(const FileMtime&, const FileMtime&) = default;
};

// Watches the preferences file's modification time and refreshes the
// folder-style table when it changes. Starts as never seen, so the first
// check always reloads.
class PreferencesWatch {
 public:
  // Returns true when the time differed from the one last seen and the
  // folder styles were replaced by those of a fresh load.
  bool reload_if_changed(
      const std::filesystem::path& config_root,
      const std::filesystem::path& system_file = std::filesystem::path(kSystemPreferencesFile));

 private:
  lib::Guarded<std::optional<FileMtime>> seen_;
};

// The daemon's request step: the process-wide watch over config_dir().
void reload_preferences_if_changed();

}  // namespace quorvane::storage
