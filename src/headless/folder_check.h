// Whether the folder a tab's shell is in is reached by the path the system
// names it by (its cwd link's text): a path leads to a folder only when the
// folder it opens has the very device and inode the shell's has. A folder
// removed under the shell reads with the kernel's removed mark
// (lib::kRemovedFolderMark) and leads nowhere; a folder of a mount detached
// from the tree (a lazy unmount) reads as its path inside that mount, which
// names another folder or none; a path another mount was put over leads
// into that mount. Only the folder can tell, and the daemon never enters a
// tab's folder: a look does, in a process of its own, through the shell's
// cwd link, and compares the path with the folder it reached
// (lib/folder_look.h).
//
// A look costs a process: a path is looked at when it is new (the shell
// moved, or its path changed under it), and an unchanged one again once
// kFolderRelook has passed since its last verdict, so that a mount put over
// it or taken away is noticed. Until a look has confirmed a new path, the
// tab keeps its last good folder; once a look found that no path leads to
// the shell's folder, the tab's folder is unreachable until one confirms a
// path again. The files routes open the tab's recorded folder by its path
// and hold it to the identity the last look confirmed (reach_of), which
// covers the time between looks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/folder_look.h"
#include "lib/folder_reach.h"

namespace quorvane::headless {

// An unchanged path is looked at again this long after its last verdict.
inline constexpr std::chrono::seconds kFolderRelook{30};

class FolderCheck {
 public:
  using Clock = std::chrono::steady_clock;
  // Starts a look into the shell's folder through its cwd link, settled by
  // its own bound; none when no look can be made. `news`: the look is at a
  // path or a shell no verdict is on yet, so its answer may change the
  // tab's folder (not the periodic look again at an unchanged one).
  using StartLook = std::function<std::shared_ptr<const lib::FolderLooks::Pending>(bool news)>;

  // Whether `text`, the shell's folder as the system names it now, leads to
  // that folder: true while the last verdict on `text` said so, false
  // while none has (a look for it is started, or still under way) or the
  // last said it does not. Never waits. A verdict is taken on the path the
  // look checked: one that reached the shell after it moved on says nothing
  // of `text`, and a look for `text` is started at once. A look that does
  // not answer says nothing either: the call after the one that took it
  // looks again (at once, without a process, while the stuck one lasts).
  // A verdict is on the shell of `program`, the process the tab started:
  // once the tab runs another (a rebuild, a respawn), its shell is looked
  // at anew, so a look that found the old one ended (its folder gone with
  // it) holds nothing against the new shell's path.
  bool leads_there(pid_t program, const std::string& text, Clock::time_point now, const StartLook& start);

  // Whether the last verdict found that `text` leads to the shell's folder;
  // starts no look (for readers of the tab's folder that start none).
  bool confirmed(const std::string& text) const;

  // What the files routes hold the tab's recorded folder `recorded` to:
  // unreachable while the last verdict found no path leads to the shell's
  // folder; the identity the last look confirmed when it confirmed that
  // very folder (component-wise); else unknown (taken by its path).
  lib::FolderReach reach_of(const std::optional<std::string>& recorded) const;

 private:
  // Takes what the look under way found, once it has settled; whether it
  // settled without an answer.
  bool take(Clock::time_point now);

  std::shared_ptr<const lib::FolderLooks::Pending> look_;
  std::string look_text_;  // the path the look under way was started for
  pid_t look_program_ = 0;  // and the tab's program then
  // The last verdict: the path it was on, when, whether that path led to
  // the shell's folder, and that folder's identity when the look said it.
  std::optional<std::string> judged_;
  pid_t judged_program_ = 0;
  Clock::time_point judged_at_{};
  bool leads_ = false;
  std::optional<lib::FolderIdentity> identity_;
};

// What a reader of a tab's folder that starts no look (a creation that
// inherits it, a rebuild) asks of the shell's folder as read
// (tab_folder_now): with looks, whether `check` confirmed that path;
// without (`looks` false), nothing, and the path is taken as read unless it
// bears the removed mark.
std::function<bool(const std::filesystem::path&)> confirmed_by(const FolderCheck& check, bool looks);

}  // namespace quorvane::headless
