// The daemon's one saver of the preferences file. Saving one daemon-wide
// setting: the file is loaded afresh, the one key set and the record saved,
// so that edits made since the last load (by hand or by a client command)
// survive. A refused or failed save is logged with its cause, never with a
// value, in one line that names every change it holds back: while saves of
// a file keep failing, a cause is said again only when it holds back a
// change no earlier line of it named (that line names them all again),
// never for a retry or for a setting changed again, until a save lands.
// The caller's in-memory change stays in force either way, and the edit
// stays pending: every later save of the file applies it again, the save
// tick retries it until it lands, and the final save at shutdown makes a
// last attempt. The main loop stages the settings its requests change and
// saves them once at the end of its step, however many requests asked for
// them.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "headless/log_sink.h"
#include "model/preferences.h"

namespace quorvane::headless {

inline constexpr std::string_view kStorePreferenceFailedFormat =
    "preferences: could not store {} in {}; it will be retried: {}";

inline constexpr std::string_view kPreferencesSaveFailedFormat =
    "preferences: could not save {}; it will be retried: {}";

// A retry (or a later save) stored the pending changes (placeholders: what
// they change, comma-separated; the file).
inline constexpr std::string_view kPreferencesStoredLaterFormat =
    "preferences: stored {} in {} after an earlier failure";

// The last attempt at shutdown failed too (what, the file, the cause).
inline constexpr std::string_view kPreferencesLostFormat =
    "preferences: could not store {} in {} before the daemon stopped; the change is lost: {}";

// An edit is kept for later attempts: it must own what it sets (capture by
// value).
using PreferenceEdit = std::function<void(model::Preferences&)>;

// How a failure to save edits reads, given what they change (one edit's
// `what`, or several comma-separated) and the cause. It must own what it
// uses: it is kept with its edit.
using PreferenceFailure = std::function<std::string(std::string_view what, const std::string& cause)>;

// The pending edits of each preferences file (by configuration root). All
// members may be called from any thread.
class PreferenceStore {
 public:
  // Loads the file afresh, applies the pending edits and `edit`, saves. A
  // failure keeps `edit` pending under `what` (an earlier pending edit of
  // the same `what` is replaced) and, unless its cause was said since the
  // last save that landed for every edit it holds back, logs it once naming
  // them all: at the most severe level among them, worded by that edit's
  // `failed`. Returns whether the record was saved.
  bool store(const std::filesystem::path& config_root, std::string_view what, const PreferenceEdit& edit,
             LogLevel level, const PreferenceFailure& failed, const LogSink& log);

  // `edit` joins the pending edits as store() keeps it, without a save: the
  // next save_staged (or store, or retry) saves it with every other edit
  // pending, in one write of the file. `failed` must own what it uses.
  void stage(const std::filesystem::path& config_root, std::string_view what, const PreferenceEdit& edit,
             LogLevel level, PreferenceFailure failed);

  // Saves the pending edits of `config_root` once when any was staged and
  // not tried yet; a failure is logged as store() logs it. Returns whether
  // nothing is left pending.
  bool save_staged(const std::filesystem::path& config_root, const LogSink& log = daemon_log_sink);

  // Saves the pending edits of `config_root` again, when there are any; a
  // failure stays pending, logged only when its cause is new (as store()),
  // and when `final` it is logged as lost. Returns whether nothing is left
  // pending.
  bool retry(const std::filesystem::path& config_root, bool final, const LogSink& log = daemon_log_sink);

  // The record as the next save would write it: the file loaded afresh with
  // the pending edits applied. A read-modify-write of a setting starts from
  // here, so that a change still waiting to be saved is not undone by the
  // older value on disk.
  model::Preferences current(const std::filesystem::path& config_root) const;

  // What is pending for `config_root`, in the order it is applied.
  std::vector<std::string> pending(const std::filesystem::path& config_root) const;

 private:
  struct Edit {
    std::string what;
    PreferenceEdit edit;
    LogLevel level = LogLevel::Warn;
    PreferenceFailure failed;
    bool tried = false;  // a save of it failed and said so
  };
  using Pending = std::vector<Edit>;
  // Each file's pending edits, and the causes of failure said since its
  // last save that landed, each with the edits (by `what`) its lines named.
  struct FileState {
    Pending edits;
    std::map<std::string, std::set<std::string>> causes_said;
  };
  void stage_locked(const std::filesystem::path& config_root, std::string_view what, const PreferenceEdit& edit,
                    LogLevel level, PreferenceFailure failed);
  // One save of what is pending; see retry.
  bool save_locked(const std::filesystem::path& config_root, bool final, const LogSink& log);
  // A fresh load with `edits` applied.
  static model::Preferences applied(const std::filesystem::path& config_root, const Pending& edits);
  // Logs a failed save of `file`'s edits once per cause and edit, naming
  // every edit held back; marks them tried.
  static void say_failure(FileState& file, const std::string& cause, const LogSink& log);
  // Saves a fresh load with `edits` applied; the cause on failure.
  static std::optional<std::string> save_with(const std::filesystem::path& config_root, const Pending& edits);

  mutable std::mutex mu_;
  std::map<std::filesystem::path, FileState> pending_;
};

// The daemon's store, shared by every setting it saves.
PreferenceStore& daemon_preference_store();

// Returns whether the record was saved; a failure is a warning naming the
// file and the key.
bool store_preference(const std::filesystem::path& config_root, std::string_view key, const PreferenceEdit& edit,
                      const LogSink& log = daemon_log_sink);

// Saves a fresh load with `edit` applied; a failure is an error naming
// `what` was changed. Returns whether the record was saved.
bool save_preferences_logged(const std::filesystem::path& config_root, std::string_view what,
                             const PreferenceEdit& edit, const LogSink& log = daemon_log_sink);

// The same two, staged in the daemon's store: saved by its next
// save_staged, once for every change staged before it.
void stage_preference(const std::filesystem::path& config_root, std::string_view key, const PreferenceEdit& edit);
void stage_preferences_logged(const std::filesystem::path& config_root, std::string_view what,
                              const PreferenceEdit& edit);

}  // namespace quorvane::headless
