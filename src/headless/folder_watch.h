// The watch over the tabs' folders: what the main loop asks to have looked
// at, looked at elsewhere, and what it learns back at a later pass.
//
// The main loop never starts a look nor waits for one: it hands its asks
// over (a lock and a wake-up) and takes the verdicts, and whatever else
// changed, at its next pass. A thread of the watch's own starts the looks,
// many folders in one process (the look program's check mode,
// lib/folder_look.h): the folders of one mount side by side, the folders of
// many mounts shared among a few processes, so that a mount change above
// hundreds of tabs, each in a mount of its own or all in one, costs a few
// processes. Each folder is held to a bound of its own, counted from the
// record before it: one that does not answer in it is answered "no answer"
// and holds the process it is stuck in, alone; the folders of other mounts
// after it go on at once in a new process, and those of its own mount
// halved between two, so that many stuck folders of one mount never cost
// the one behind them a bound each. A bound frees the others from waiting;
// it does not void the answer: a look that answers after it answers for the
// path and shell it was started for, and that answer is told as any other.
// While that look lasts, the same folder of the same shell is answered "no
// answer" at once, without a process (a verdict is its own path's, never
// passed to another path by its text, nor to another shell); if it ends
// without an answer, the main loop hears that it may ask again.
//
// The same thread watches the daemon's own mount table (where the looks
// and the files routes resolve paths): a mount or unmount there is told to
// the main loop as the mount points that changed, so that it looks again
// at just the tabs whose folders lie at or below one of them. The system
// says the table changed once per change, and a container host changes it
// many times a second: a burst is one change. The table is read a short
// moment after the first event of a burst, and never again sooner than a
// gap after the last reading, however many events came; only a change at
// or above a folder the main loop follows wakes it (the rest waits for its
// next pass). Between two readings the system may have changed and
// restored anything: a verdict that a path leads elsewhere, taken while
// changes were told and not yet read (or may have come, in the gap after a
// reading), is told back after the reading that follows (a recheck), unless
// that reading changed something at or above its path (the main loop asks
// about it anew then) or explains it. The files routes tell it
// (identity_differs) when a tab's folder was found not to be the folder its
// last look confirmed, and (refused) when a request came for a tab whose
// folder is judged unreachable. Nothing else makes a look: an idle daemon
// starts no process.
//
// A check process given up on at a folder (past its bound) is told so at
// once (its socket shut for writing): it stops before it opens the next
// folder, which went on elsewhere, so a folder that never answers holds one
// process.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/folder_bound.h"
#include "lib/folder_look.h"
#include "lib/folder_reach.h"
#include "lib/result.h"
#include "lib/unique_fd.h"

namespace quorvane::headless {

// Why a look is asked for, as far as the watch cares: a verdict that a
// path leads elsewhere, taken while mount changes were told and not yet
// read, is looked at once more after the reading that follows, unless that
// reading explains it (the ask came after a mount change read above the
// path, and the path now reaches a mount of another device than the
// shell's folder) or it is itself that once-more look.
enum class AskWhy : std::uint8_t {
  kOther,        // a new path or shell, a files route's finding
  kMountChange,  // a mount changed at or above the path
  kRecheck,      // the once-more look after a reading: its verdict stands
};

// A look at the folder the shell of a tab's program is in.
struct FolderAsk {
  std::string tab;          // the tab's id
  pid_t program = 0;        // the process the tab started
  std::string text;         // the shell's folder as read (the path judged)
  std::string link;         // how the look reaches it: the shell's cwd link
  std::uint64_t seq = 0;    // the asker's number for this ask
  AskWhy why = AskWhy::kOther;
};

// What a look found of an ask: kReached, kNotDirectory, kElsewhere, or
// kNoAnswer (not in its bound, or no look could be made).
struct FolderVerdict {
  std::string tab;
  pid_t program = 0;
  std::string text;
  std::uint64_t seq = 0;
  lib::FolderLook found;
  // With kNoAnswer: a look is still stuck in this path of this shell, and
  // its end will be told (a late verdict, or FolderNews::released).
  // Without: nothing holds it (no look could be started, or one ended
  // before it answered), and nobody will tell when it may be asked about
  // again.
  bool held = false;
  // The answer of a look that was told "no answer" (held) when its bound
  // passed: it answers the ask `seq` all the same, and ends that look.
  bool late = false;
};

// Everything that changed since the main loop last asked.
struct FolderNews {
  std::vector<FolderVerdict> verdicts;
  // Mount points where something was mounted, taken away or moved.
  std::vector<std::string> mounts;
  // Identities the files routes found a tab's folder not to be.
  std::vector<lib::FolderIdentity> mismatches;
  // Looks that were answered "no answer" and have ended since without an
  // answer: their path and shell may be asked about again.
  struct Released {
    pid_t program = 0;
    std::string text;
  };
  std::vector<Released> released;
  // Verdicts that a path leads elsewhere, taken while mount changes were
  // unread, that the reading since neither changed above the path nor
  // explains: each is looked at once more, if it still stands.
  struct Recheck {
    std::string tab;
    pid_t program = 0;
    std::string text;
    std::uint64_t seq = 0;  // the ask whose verdict it is
  };
  std::vector<Recheck> rechecks;
  // Tabs (ids) a files request was made to while their folder is judged
  // unreachable: each once, however many requests.
  std::vector<std::string> refused;
  bool empty() const {
    return verdicts.empty() && mounts.empty() && mismatches.empty() && released.empty() && rechecks.empty() &&
           refused.empty();
  }
};

// A look at a folder that did not answer in its bound is logged once per
// interval (placeholders: the folder's path, the bound in seconds).
inline constexpr std::string_view kFolderCheckNoAnswerFormat =
    "folder watch: the folder '{}' did not answer within {}s; its tab keeps its last known folder";
// A check ended before it answered for a folder, or said what is not a
// record (placeholder: the folder's path): logged once per interval.
inline constexpr std::string_view kFolderCheckEndedFormat =
    "folder watch: the check of '{}' ended without an answer; it is asked about again later";
// The mount table cannot be watched (placeholder: the cause): a mount put
// over a tab's folder or taken away is then noticed only by the files
// routes.
inline constexpr std::string_view kMountWatchFailedFormat =
    "folder watch: the mount table cannot be watched ({}); tabs' folders are looked at again only when their paths "
    "change";
// The watch's thread could not be started (placeholder: the cause).
inline constexpr std::string_view kFolderWatchThreadFormat =
    "folder watch: no thread to look at the tabs' folders ({}); a tab's folder is kept as last known";

// After the first event of a burst of mount changes, the table is read this
// much later, and never sooner than the gap after the last reading: a burst
// costs one reading, a churn one reading a gap (the system writes a table
// of thousands of mounts in milliseconds), and a mount over a tab's folder
// is still followed within about a second and a half.
inline constexpr std::chrono::milliseconds kMountSettle{100};
inline constexpr std::chrono::milliseconds kMountReadGap{1000};

// When the mount table is read next, given the events on it: a short
// moment after the first event of a burst, never sooner than a gap after
// the last reading. While the gap runs the table is not watched (its
// events would only wake the thread to wait); at its end a change that came
// meanwhile is read at once (a churn then costs one wake-up and one reading
// a gap), and without one the table is watched again.
class MountPace {
 public:
  using Clock = std::chrono::steady_clock;
  MountPace(std::chrono::milliseconds settle, std::chrono::milliseconds gap) : settle_(settle), gap_(gap) {}
  // The system said the table changed, at `now`.
  void changed(Clock::time_point now);
  // The table was read at `now`.
  void read(Clock::time_point now);
  // When to read it; none while nothing is known to have changed since the
  // last reading.
  std::optional<Clock::time_point> due() const { return due_; }
  // When the gap after the last reading ends and a change that came in it
  // is to be looked for; none once that was done (or while a reading is
  // due).
  std::optional<Clock::time_point> gap_end() const;
  // The change looked for at the gap's end: `changed` whether one came.
  void gap_ended(Clock::time_point now, bool changed);
  // Whether the table is watched for its event now.
  bool watching() const { return !due_ && !in_gap_; }

 private:
  std::chrono::milliseconds settle_;
  std::chrono::milliseconds gap_;
  std::optional<Clock::time_point> last_read_;
  std::optional<Clock::time_point> due_;
  bool in_gap_ = false;
};

class FolderWatch {
 public:
  using Clock = std::chrono::steady_clock;
  struct Seams {
    // Starts checking `links` in one process; the socket its records come
    // on (lib::take_check_word's form). Empty: no look can be made, and
    // every ask is answered "no answer".
    std::function<lib::Result<lib::UniqueFd>(const std::vector<std::string>& links)> start;
    // The mount table to watch, opened: a descriptor that polls with
    // `mounts_changed` when it changed; an empty one: none is watched.
    std::function<lib::UniqueFd()> open_mounts;
    short mounts_changed = POLLPRI;
    // The table's text, read whole from its start, with the event that
    // said it changed taken (so that a change before the reading is not
    // told again); none when it could not be read.
    std::function<std::optional<std::string>(int fd)> read_mounts;
    // Each folder's bound.
    std::chrono::milliseconds bound = lib::kFolderAnswerBound;
    std::chrono::milliseconds mount_settle = kMountSettle;
    std::chrono::milliseconds mount_read_gap = kMountReadGap;
    // The clock the bounds and the mount table's pace are judged by; empty:
    // the steady clock. A caller's own clock tells the watch when it moved
    // (tick()).
    std::function<Clock::time_point()> now;
  };

  // The live watch: checks with the look program at `look_program` (none:
  // no look can be made), over the daemon's own mount table.
  static Seams live_seams(std::optional<std::string> look_program);

  // `wake` is called, from the watch's thread, whenever there is news for
  // the main loop.
  FolderWatch(Seams seams, std::function<void()> wake);
  // Ends the thread; looks stuck in a folder go on in their own processes.
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Hands asks over; never waits on a folder or a process.
  void ask(std::vector<FolderAsk> asks);
  // The folders the main loop follows (its tabs' folders, judged, asked or
  // stuck): a mount change at or above one of them wakes it; any other is
  // told at its next pass, without a wake-up.
  void follow(std::vector<std::string> folders);
  // The seams' own clock moved: the bounds and the mount table's pace are
  // judged again.
  void tick();
  // A files route opened a tab's folder and found it is not the folder of
  // identity `held`, the one the tab's last look confirmed; any thread.
  void identity_differs(const lib::FolderIdentity& held);
  // A files request was made to tab `tab` while its folder is judged
  // unreachable (no verdict stands for good against a request); any
  // thread. The main loop is woken once until it takes the news.
  void refused(const std::string& tab);
  // Whether there is news, once (a cheap test for the main loop).
  bool news_waiting();
  // The news since the last call.
  FolderNews take();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorvane::headless
