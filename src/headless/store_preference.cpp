/*
 * Keeps, for each preferences file, a list of pending edits and replays them onto a fresh load of
 * the file at every save, so an edit outlives failed saves and changes made to the file meanwhile.
 * store and stage add an edit under the mutex; store, save_staged and retry all end in
 * save_locked, which drops the file's state once a save lands and otherwise hands the cause to
 * say_failure. say_failure logs a line only when a cause holds back an edit it has not named yet.
 * The free functions send every daemon setting through one process-wide store.
 */
#include "headless/store_preference.h"

#include <fmt/format.h>

#include <algorithm>

#include "storage/preferences.h"

namespace quorvane::headless {
namespace {

// Joins the `what` of each edit that `keep` accepts with ", " and gives an empty string when none
// is kept; for example, whats "a", "b", "c" with `keep` rejecting "b" give "a, c".
template <class Edits, class Keep>
std::string joined_whats(const Edits& edits, Keep&& keep) {
  std::string out;
  for (const auto& e : edits) {
    if (!keep(e)) continue;
    if (!out.empty()) out.append(", ");
    out.append(e.what);
  }
  return out;
}

// The per-key wording has three placeholders: the keys, the preferences file of `config_root`, and
// the cause.
std::string store_failure(const std::filesystem::path& config_root, std::string_view keys, const std::string& cause) {
  return fmt::format(fmt::runtime(kStorePreferenceFailedFormat), keys,
                     storage::user_preferences_path(config_root).string(), cause);
}

std::string save_failure(std::string_view what, const std::string& cause) {
  return fmt::format(fmt::runtime(kPreferencesSaveFailedFormat), what, cause);
}

}  // namespace

// Edits apply in the order they are pending, so a later edit overwrites members that an earlier
// one set.
model::Preferences PreferenceStore::applied(const std::filesystem::path& config_root, const Pending& edits) {
  model::Preferences prefs = storage::load_preferences(config_root);
  for (const Edit& e : edits) e.edit(prefs);
  return prefs;
}

model::Preferences PreferenceStore::current(const std::filesystem::path& config_root) const {
  std::lock_guard<std::mutex> g(mu_);
  const auto found = pending_.find(config_root);
  // With nothing pending for `config_root`, the fresh load is returned unchanged.
  return applied(config_root, found != pending_.end() ? found->second.edits : Pending{});
}

std::optional<std::string> PreferenceStore::save_with(const std::filesystem::path& config_root, const Pending& edits) {
  const model::Preferences prefs = applied(config_root, edits);
  const lib::Status st = storage::save_preferences(config_root, prefs);
  if (st.ok()) return std::nullopt;
  return st.error().message;
}

void PreferenceStore::stage_locked(const std::filesystem::path& config_root, std::string_view what,
                                   const PreferenceEdit& edit, LogLevel level, PreferenceFailure failed) {
  // operator[] creates the file's state the first time anything is staged for it.
  Pending& edits = pending_[config_root].edits;
  // The newest edit of a setting goes last, so it wins over older ones that
  // touch the same members.
  std::erase_if(edits, [&](const Edit& e) { return e.what == what; });
  edits.push_back(Edit{std::string(what), edit, level, std::move(failed), false});
}

void PreferenceStore::say_failure(FileState& file, const std::string& cause, const LogSink& log) {
  // Every pending edit counts as tried, including one staged just before this save, so save_staged
  // will not save again until an untried edit joins.
  for (Edit& e : file.edits) e.tried = true;
  std::set<std::string>& named = file.causes_said[cause];
  bool unnamed = false;
  // The insert runs for every edit because it sits left of `||`, so all whats are recorded under
  // this cause. For example, with "disk full" having named {a} and edits a and b pending, b is new
  // and the line names "a, b".
  for (const Edit& e : file.edits) unnamed = named.insert(e.what).second || unnamed;
  if (!unnamed || !log) return;
  // One line naming every edit the failure holds back, worded by the most
  // severe of them (the first of that level).
  const Edit* worst = nullptr;
  for (const Edit& e : file.edits) {
    // The smallest LogLevel value wins and ties keep the first. Edits without a `failed` are
    // skipped, and if none has one nothing is logged.
    if (e.failed && (worst == nullptr || e.level < worst->level)) worst = &e;
  }
  if (worst == nullptr) return;
  log(worst->level, kLogTarget, worst->failed(joined_whats(file.edits, [](const Edit&) { return true; }), cause));
}

bool PreferenceStore::save_locked(const std::filesystem::path& config_root, bool final, const LogSink& log) {
  const auto found = pending_.find(config_root);
  // A file with no state has nothing pending and counts as saved.
  if (found == pending_.end()) return true;
  Pending& edits = found->second.edits;
  const std::optional<std::string> cause = save_with(config_root, edits);
  if (!cause) {
    // Only edits whose failure was already said get the "stored later" line; an edit that lands on
    // its first save is not mentioned.
    const std::string earlier = joined_whats(edits, [](const Edit& e) { return e.tried; });
    if (!earlier.empty() && log) {
      log(LogLevel::Info, kLogTarget,
          fmt::format(fmt::runtime(kPreferencesStoredLaterFormat), earlier,
                      storage::user_preferences_path(config_root).string()));
    }
    // Erasing also drops causes_said, so the next failure of this file is said afresh.
    pending_.erase(found);
    return true;
  }
  say_failure(found->second, *cause, log);
  // Only retry passes `final` as true. The lost line names every pending edit, even those whose
  // cause was already said, and the edits still stay pending.
  if (final && log) {
    log(LogLevel::Error, kLogTarget,
        fmt::format(fmt::runtime(kPreferencesLostFormat), joined_whats(edits, [](const Edit&) { return true; }),
                    storage::user_preferences_path(config_root).string(), *cause));
  }
  return false;
}

bool PreferenceStore::store(const std::filesystem::path& config_root, std::string_view what,
                            const PreferenceEdit& edit, LogLevel level, const PreferenceFailure& failed,
                            const LogSink& log) {
  std::lock_guard<std::mutex> g(mu_);
  // Staging and saving under one lock hold writes this edit together with every other edit pending
  // for the file.
  stage_locked(config_root, what, edit, level, failed);
  return save_locked(config_root, false, log);
}

void PreferenceStore::stage(const std::filesystem::path& config_root, std::string_view what,
                            const PreferenceEdit& edit, LogLevel level, PreferenceFailure failed) {
  std::lock_guard<std::mutex> g(mu_);
  stage_locked(config_root, what, edit, level, std::move(failed));
}

bool PreferenceStore::save_staged(const std::filesystem::path& config_root, const LogSink& log) {
  std::lock_guard<std::mutex> g(mu_);
  const auto found = pending_.find(config_root);
  if (found == pending_.end()) return true;
  // Edits whose save already failed wait for the save tick's retry.
  const Pending& edits = found->second.edits;
  // When every pending edit has already failed once, this returns false without a save and leaves
  // them to retry.
  const bool untried = std::any_of(edits.begin(), edits.end(), [](const Edit& e) { return !e.tried; });
  if (!untried) return false;
  return save_locked(config_root, false, log);
}

bool PreferenceStore::retry(const std::filesystem::path& config_root, bool final, const LogSink& log) {
  std::lock_guard<std::mutex> g(mu_);
  return save_locked(config_root, final, log);
}

std::vector<std::string> PreferenceStore::pending(const std::filesystem::path& config_root) const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> out;
  const auto found = pending_.find(config_root);
  if (found == pending_.end()) return out;
  for (const Edit& e : found->second.edits) out.push_back(e.what);
  return out;
}

PreferenceStore& daemon_preference_store() {
  // Never destroyed: detached threads may still save while the process ends.
  static auto* store = new PreferenceStore();
  return *store;
}

bool store_preference(const std::filesystem::path& config_root, std::string_view key, const PreferenceEdit& edit,
                      const LogSink& log) {
  // Logs at Warn, worded by store_failure. config_root is captured by value because the failure
  // text is kept with the edit.
  return daemon_preference_store().store(
      config_root, key, edit, LogLevel::Warn,
      [config_root](std::string_view keys, const std::string& cause) {
        return store_failure(config_root, keys, cause);
      },
      log);
}

bool save_preferences_logged(const std::filesystem::path& config_root, std::string_view what,
                             const PreferenceEdit& edit, const LogSink& log) {
  // Logs at Error. save_failure is a plain function, so keeping it with the edit holds no
  // reference.
  return daemon_preference_store().store(config_root, what, edit, LogLevel::Error, save_failure, log);
}

void stage_preference(const std::filesystem::path& config_root, std::string_view key, const PreferenceEdit& edit) {
  daemon_preference_store().stage(config_root, key, edit, LogLevel::Warn,
                                  [config_root](std::string_view keys, const std::string& cause) {
                                    return store_failure(config_root, keys, cause);
                                  });
}

void stage_preferences_logged(const std::filesystem::path& config_root, std::string_view what,
                              const PreferenceEdit& edit) {
  daemon_preference_store().stage(config_root, what, edit, LogLevel::Error, save_failure);
}

}  // namespace quorvane::headless
