#include "headless/store_preference.h"

#include <fmt/format.h>

#include <algorithm>

#include "storage/preferences.h"

namespace quorvane::headless {
namespace {

std::string joined_whats(const std::vector<std::pair<std::string, PreferenceEdit>>& edits) {
  std::string out;
  for (const auto& [what, edit] : edits) {
    if (!out.empty()) out.append(", ");
    out.append(what);
  }
  return out;
}

}  // namespace

model::Preferences PreferenceStore::applied(const std::filesystem::path& config_root, const Pending& edits) {
  model::Preferences prefs = storage::load_preferences(config_root);
  for (const auto& [what, edit] : edits) edit(prefs);
  return prefs;
}

model::Preferences PreferenceStore::current(const std::filesystem::path& config_root) const {
  std::lock_guard<std::mutex> g(mu_);
  const auto found = pending_.find(config_root);
  return applied(config_root, found != pending_.end() ? found->second : Pending{});
}

std::optional<std::string> PreferenceStore::save_with(const std::filesystem::path& config_root, const Pending& edits) {
  const model::Preferences prefs = applied(config_root, edits);
  const lib::Status st = storage::save_preferences(config_root, prefs);
  if (st.ok()) return std::nullopt;
  return st.error().message;
}

void PreferenceStore::log_stored_later(const std::filesystem::path& config_root, const Pending& edits,
                                       const LogSink& log) {
  if (edits.empty() || !log) return;
  log(LogLevel::Info, kLogTarget,
      fmt::format(fmt::runtime(kPreferencesStoredLaterFormat), joined_whats(edits),
                  storage::user_preferences_path(config_root).string()));
}

bool PreferenceStore::store(const std::filesystem::path& config_root, std::string_view what,
                            const PreferenceEdit& edit, LogLevel level,
                            const std::function<std::string(const std::string& cause)>& failed, const LogSink& log) {
  std::lock_guard<std::mutex> g(mu_);
  const auto found = pending_.find(config_root);
  const Pending earlier = found != pending_.end() ? found->second : Pending{};
  // The newest edit of a setting goes last, so it wins over older ones that
  // touch the same members.
  Pending edits = earlier;
  std::erase_if(edits, [&](const auto& p) { return p.first == what; });
  edits.emplace_back(std::string(what), edit);
  const std::optional<std::string> cause = save_with(config_root, edits);
  if (!cause) {
    log_stored_later(config_root, earlier, log);
    if (found != pending_.end()) pending_.erase(found);
    return true;
  }
  pending_[config_root] = std::move(edits);
  if (log) log(level, kLogTarget, failed(*cause));
  return false;
}

bool PreferenceStore::retry(const std::filesystem::path& config_root, bool final, const LogSink& log) {
  std::lock_guard<std::mutex> g(mu_);
  const auto found = pending_.find(config_root);
  if (found == pending_.end()) return true;
  const std::optional<std::string> cause = save_with(config_root, found->second);
  if (!cause) {
    log_stored_later(config_root, found->second, log);
    pending_.erase(found);
    return true;
  }
  if (final && log) {
    log(LogLevel::Error, kLogTarget,
        fmt::format(fmt::runtime(kPreferencesLostFormat), joined_whats(found->second),
                    storage::user_preferences_path(config_root).string(), *cause));
  }
  return false;
}

std::vector<std::string> PreferenceStore::pending(const std::filesystem::path& config_root) const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> out;
  const auto found = pending_.find(config_root);
  if (found == pending_.end()) return out;
  for (const auto& [what, edit] : found->second) out.push_back(what);
  return out;
}

PreferenceStore& daemon_preference_store() {
  // Never destroyed: detached threads may still save while the process ends.
  static auto* store = new PreferenceStore();
  return *store;
}

bool store_preference(const std::filesystem::path& config_root, std::string_view key, const PreferenceEdit& edit,
                      const LogSink& log) {
  return daemon_preference_store().store(config_root, key, edit, LogLevel::Warn, [&](const std::string& cause) {
    return fmt::format(fmt::runtime(kStorePreferenceFailedFormat), key,
                       storage::user_preferences_path(config_root).string(), cause);
  }, log);
}

bool save_preferences_logged(const std::filesystem::path& config_root, std::string_view what,
                             const PreferenceEdit& edit, const LogSink& log) {
  return daemon_preference_store().store(config_root, what, edit, LogLevel::Error, [&](const std::string& cause) {
    return fmt::format(fmt::runtime(kPreferencesSaveFailedFormat), what, cause);
  }, log);
}

}  // namespace quorvane::headless
