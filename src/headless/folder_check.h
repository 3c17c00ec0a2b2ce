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
// (folder_watch.h).
//
// A look is asked for only when something changed: the path is new (the
// shell moved, or its path changed under it: a folder removed, renamed or
// detached), the tab runs another shell, a mount changed at or above the
// path, or a files route found the folder not to be the one the last look
// confirmed. Nothing else brings one: an idle tab costs no look, and a slow
// one is never asked again for being slow. The main loop only asks; the
// verdict comes at a later pass. Until a look has confirmed a new path, the
// tab keeps its last good folder; once a look found that no path leads to
// the shell's folder, the tab's folder is unreachable until one confirms a
// path again. A look that did not answer in its bound holds its own path
// and shell alone: they are not asked about again while it lasts, and any
// other path of the same shell is asked about at once. When it answers at
// last, that answer is its verdict, as any other's, unless something
// changed under the path since it was asked (then it says nothing, and the
// path is asked about anew); when it ends without one, the path may be
// asked about again. One that could not be made, or ended without
// answering in its bound, holds nothing: it is asked for again a pass
// later. The files routes open the tab's recorded folder by its path and
// hold it to the identity the last look confirmed (reach_of), which covers
// the time between looks.
//
// A verdict that the path leads elsewhere may have been taken while mount
// changes were told and not yet read: the watch tells it back after the
// reading that follows (recheck) unless that reading explains it, and it is
// looked at once more, that look's verdict standing. And since a folder can
// come back with no mount change at all (a network or FUSE server that
// answered for another folder a moment), a files request to a tab whose
// folder is judged unreachable asks for a look (refused): one at a time,
// and at most one per kRefusedLookGap, so no verdict stands for good
// against a user's next request.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "headless/folder_watch.h"
#include "lib/folder_reach.h"

namespace quorvane::headless {

// A files request to a tab judged unreachable asks for a look at most this
// often.
inline constexpr std::chrono::seconds kRefusedLookGap{1};

class FolderCheck {
 public:
  using Clock = std::chrono::steady_clock;
  // Asks for a look at the shell of `program` in the folder read as `text`,
  // numbered `seq`, for `why`; whether the ask was taken. Never waits.
  using Ask = std::function<bool(pid_t program, const std::string& text, std::uint64_t seq, AskWhy why)>;

  // Whether `text`, the shell's folder as the system names it now, leads to
  // that folder: as the last verdict on that very path and shell said;
  // false while none has (a look was asked for, or is under way) or the
  // last said it does not. Asks for a look when one is due (see above), at
  // `now`.
  bool leads_there(pid_t program, const std::string& text, const Ask& ask, Clock::time_point now);

  // A look's verdict; taken only when it answers this check's latest ask
  // (an earlier ask's says nothing that a newer one would not), or, late,
  // the look that is stuck in the path the shell is in, asked since the
  // last change under it.
  void take(const FolderVerdict& verdict);
  // Mounts changed at these points: a path at or below one may lead
  // elsewhere now.
  void mounts_changed(const std::vector<std::string>& points);
  // A files route found the tab's folder not to be the folder of identity
  // `held`.
  void identity_differs(const lib::FolderIdentity& held);
  // The verdict on `text` of the shell of `program` answering ask `seq`,
  // that it leads elsewhere, may have seen a change no reading showed: if
  // it still stands, it is looked at once more.
  void recheck(pid_t program, const std::string& text, std::uint64_t seq);
  // A files request was made to the tab, at `now`: while its folder is
  // judged unreachable and no look is under way, one is asked for, at most
  // one per kRefusedLookGap (a later one waits for the pass after it).
  void refused(Clock::time_point now);
  // A look at `text` of the shell of `program` that did not answer has
  // ended: that path may be asked about again.
  void released(pid_t program, const std::string& text);
  // The shell of `program` was started in the folder of identity
  // `identity`, which a look found `text` leads to: the verdict until
  // something changes.
  void seed(pid_t program, const std::string& text, const lib::FolderIdentity& identity);

  // The folders this check follows: the path last judged, asked about, or
  // stuck in (a mount changed at or above one of them matters to it).
  void followed(std::vector<std::string>& into) const;

  // Whether the last verdict on the shell of `program` found that `text`
  // leads to its folder; asks nothing (for readers of the tab's folder that
  // ask nothing).
  bool confirmed(pid_t program, const std::string& text) const;

  // What the files routes hold the tab's recorded folder `recorded` to,
  // by the last verdict on the shell of `program` (none on another shell
  // counts): unreachable while it found that no path leads to the shell's
  // folder; the identity it confirmed when it confirmed that very folder
  // (component-wise); else unknown (taken by its path).
  lib::FolderReach reach_of(pid_t program, const std::optional<std::string>& recorded) const;

 private:
  struct Key {
    pid_t program = 0;
    std::string text;
    bool operator==(const Key&) const = default;
  };
  // Forgets what is under way and what held: the next pass asks anew, for
  // `why`. The verdict stands meanwhile.
  void renew(AskWhy why);
  // What a look found of the path and shell `key`, asked as `seq`, becomes
  // the verdict.
  void judge(const Key& key, std::uint64_t seq, const lib::FolderLook& found);

  std::optional<Key> asked_;  // the latest ask whose verdict has not come
  std::uint64_t asked_seq_ = 0;
  std::optional<Key> stuck_;  // a look that did not answer, until it ends
  std::optional<Key> seen_;   // the shell's folder as last read
  // The last ask numbered before something changed under the verdict: a
  // late answer to it or to an earlier one says nothing.
  std::uint64_t changed_after_seq_ = 0;
  // The last verdict: on which path and shell, whether that path led to
  // the shell's folder, and that folder's identity when the look said it.
  std::optional<Key> judged_;
  std::uint64_t judged_seq_ = 0;  // the ask it answered (0: seeded)
  bool leads_ = false;
  std::optional<lib::FolderIdentity> identity_;
  bool stale_ = false;  // something changed under the verdict since
  // A look that held nothing gave no answer: the next pass asks nothing,
  // the one after asks again.
  bool retry_later_ = false;
  AskWhy why_ = AskWhy::kOther;  // why the next ask of the judged path is made
  std::optional<Clock::time_point> last_ask_at_;
  // A files request's look held back by kRefusedLookGap: asked for then.
  std::optional<Clock::time_point> refused_due_;
};

// What a reader of a tab's folder that starts no look of its own at it (a
// rebuild; a creation that inherits it, for the tab's last good folder)
// asks of the shell's folder as read
// (tab_folder_now): with looks, whether `check` confirmed that path of the
// shell of `program`; without (`looks` false), nothing, and the path is
// taken as read unless it bears the removed mark.
std::function<bool(const std::filesystem::path&)> confirmed_by(const FolderCheck& check, pid_t program, bool looks);

}  // namespace quorvane::headless
