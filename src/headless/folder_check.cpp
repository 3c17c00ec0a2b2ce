#include "headless/folder_check.h"

#include <filesystem>

#include "lib/paths.h"

namespace quorvane::headless {

bool FolderCheck::take(Clock::time_point now) {
  if (!look_ || !look_->settled()) return false;
  const lib::FolderLook found = look_->result();
  look_.reset();
  if (found.answer == lib::FolderLook::Answer::kNoAnswer) return true;
  if (found.path && *found.path != look_text_) return false;
  judged_ = look_text_;
  judged_program_ = look_program_;
  judged_at_ = now;
  leads_ = found.is_directory();
  identity_ = leads_ ? found.identity : std::nullopt;
  return false;
}

bool FolderCheck::leads_there(pid_t program, const std::string& text, Clock::time_point now, const StartLook& start) {
  // Started for a path the shell has left, or for a shell the tab no longer
  // runs.
  if (look_ && (look_text_ != text || look_program_ != program)) look_.reset();
  const bool said_nothing = take(now);
  // A clock that went back counts as due.
  const bool fresh =
      judged_ == text && judged_program_ == program && now >= judged_at_ && now - judged_at_ < kFolderRelook;
  if (!fresh && !look_ && !said_nothing) {
    const bool news = judged_ != text || judged_program_ != program;
    look_text_ = text;
    look_program_ = program;
    look_ = start ? start(news) : nullptr;
    take(now);
  }
  return confirmed(text);
}

bool FolderCheck::confirmed(const std::string& text) const { return leads_ && judged_ == text; }

lib::FolderReach FolderCheck::reach_of(const std::optional<std::string>& recorded) const {
  if (judged_ && !leads_) return lib::FolderReach{lib::FolderReach::Kind::kUnreachable, {}};
  if (identity_ && recorded && lib::same_path_components(std::filesystem::path(*judged_), *recorded)) {
    return lib::FolderReach{lib::FolderReach::Kind::kLeadsTo, *identity_};
  }
  return {};
}

std::function<bool(const std::filesystem::path&)> confirmed_by(const FolderCheck& check, bool looks) {
  if (!looks) return {};
  return [&check](const std::filesystem::path& read) { return check.confirmed(read.string()); };
}

}  // namespace quorvane::headless
