// Looking into a folder that may never answer (a mount whose server is
// gone) without waiting on it for long, and without the daemon's own
// process ever entering it. Each look is a small process of its own (the
// tab reaper program in its look mode, lib/reaper_reports.h) that holds no
// descriptor of the daemon's: it enters the folder as a program started
// there would, and says over a socket what it found, handing the entered
// folder back open (O_PATH). Whoever asked waits for that word a bounded
// time, or not at all; a look that does not answer is left where the mount
// holds it, which holds nothing of ours, so a stop, a kill -9 and the next
// start never wait on it.
//
// A look that outlived its bound is a verdict on its own folder only (the
// same path text, spelled without empty or "." components; ".." stays, as
// the kernel resolves it after any link before it): a later look at that
// folder is answered "no answer" at once until the stuck look has ended;
// any other folder, on that mount or reached through a link into it, gets a
// look of its own. A started program enters a folder it was given open by
// its descriptor, never by walking the path again.
//
// One thread of the looks' own (started with the first look) watches every
// look under way: it tells those who asked to be told once a look has
// answered or their bound has passed, and it takes the word of a look that
// answers after every bound, so that the folder it hands over is closed and
// its mount let go at once (never held in the socket until the daemon ends).
// It never enters a folder, and no look costs a thread. Another starts the
// looks' processes in the order asked, so that whoever asks (the daemon's
// main loop among them) never waits for a process to start; a bound counts
// from the start.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/folder_bound.h"
#include "lib/folder_reach.h"
#include "lib/result.h"
#include "lib/unique_fd.h"

namespace quorvane::lib {

struct FolderLook {
  enum class Answer {
    kEntered,           // a directory, entered: `dir` holds it open
    kNotEntered,        // a directory that cannot be entered
    kNotDirectory,      // missing (a removed folder too), or not a directory
    kNoAnswer,          // did not answer within its bound, or no look could be made
    kElsewhere,         // a directory whose path, as the system names it, does not lead back to it
    kReached,           // a directory its path leads back to, as a check found it (nothing entered)
  };
  Answer answer = Answer::kNotDirectory;
  std::shared_ptr<const UniqueFd> dir;  // with kEntered
  // The folder the look opened (kEntered, kNotEntered, kElsewhere), when
  // it could read what it is: its identity, and its path as the system
  // names it (the path the look checked).
  std::optional<FolderIdentity> identity;
  std::optional<std::string> path;
  // Whether the folder is a directory its path leads to, as its metadata
  // says (kEntered and kNotEntered).
  bool is_directory() const {
    return answer == Answer::kEntered || answer == Answer::kNotEntered || answer == Answer::kReached;
  }
};

// A folder that answered a look this recently is taken at its word again by
// answer_of(), without a new look.
inline constexpr std::chrono::milliseconds kFolderRecentAnswer{1000};

// A look could not be started (placeholders: the folder, the cause): it
// answers "no answer" at once. Logged once per interval with a count, as
// every request may ask again.
inline constexpr std::string_view kFolderLookNotStartedFormat =
    "folder look: no look into '{}' could be started ({}); it counts as not answering";
// The watching thread could not be started (placeholder: the cause): those
// who asked to be told of an answer learn of it when they ask.
inline constexpr std::string_view kFolderLookWatcherFormat =
    "folder look: no thread to watch the looks under way ({}); answers are taken when asked for";
// The thread that starts the looks' processes could not be started
// (placeholder: the cause): each asker starts its own look's process.
inline constexpr std::string_view kFolderLookStarterFormat =
    "folder look: no thread to start the looks ({}); each is started where it is asked for";

// Starts the look program `program` (the tab reaper program) looking into
// `path`; returns the end of the socket its word comes on (close-on-exec).
// Waits only for the program's first process, which leaves at once: the
// look itself goes on in its child.
Result<UniqueFd> start_look_process(const std::string& program, const std::string& path);

// Takes a look's word from `channel` without waiting: none while it has not
// come; kNoAnswer once the look ended without one (or said what is not a
// word).
std::optional<FolderLook> take_look_word(int channel);

// Starts the look program `program` checking each of `folders` in turn, in
// one process of its own (lib/reaper_reports.h, kFolderCheckWord); returns
// the end of the socket its records come on (close-on-exec). Waits only for
// the program's first process, which leaves at once.
Result<UniqueFd> start_check_process(const std::string& program, const std::vector<std::string>& folders);

// One record of a check: what it found of the folder at `place` in the
// order given (kReached, kNotDirectory or kElsewhere); or, `ended`, that
// the check is over (it checked every folder, stopped, or said what is not
// a record), with nothing more to come.
struct CheckWord {
  bool ended = false;
  std::uint32_t place = 0;
  FolderLook found;
};

// Takes a check's next record from `channel` without waiting: none while it
// has not come.
std::optional<CheckWord> take_check_word(int channel);

class FolderLooks {
 public:
  // Seam: how a look is started; its result is the socket its word comes
  // on (take_look_word's form). Empty: start_look_process with the
  // program given, or, without one, every look fails at once.
  struct Seams {
    std::function<Result<UniqueFd>(const std::string& path)> start;
  };
  // Looks with the look program at `look_program`; none: no look can be
  // made, and each answers "no answer" at once.
  explicit FolderLooks(std::optional<std::string> look_program);
  explicit FolderLooks(Seams seams);
  // Ends the watching thread (which never waits on a folder); looks still
  // under way go on in their own processes and are let go unwatched.
  ~FolderLooks();
  FolderLooks(const FolderLooks&) = delete;
  FolderLooks& operator=(const FolderLooks&) = delete;

  // One look under way, or shared with an earlier one at the same folder.
  struct Look;
  // What the looks share with the watching thread and with the pendings,
  // which may outlive this object.
  struct Shared;

  class Pending {
   public:
    // Whether it has answered or passed its deadline: result() then does
    // not wait. Never waits.
    bool settled() const;
    // Whether its process was started (or no look could be made): until
    // then its deadline does not run.
    bool started() const;
    // Waits until the answer has come or `until`, whichever is first;
    // whether it has come (or the deadline passed).
    bool wait_until(std::chrono::steady_clock::time_point until) const;
    // The answer, waited for until the deadline at most; kNoAnswer after it.
    FolderLook result() const;
    // The asker's deadline, moved on by the time its look waited to be
    // started.
    std::chrono::steady_clock::time_point deadline() const;

   private:
    friend class FolderLooks;
    std::optional<FolderLook> answered_now() const;
    std::shared_ptr<Look> look_;        // none: answered at once
    std::weak_ptr<Shared> shared_;      // where a word taken is noted
    std::optional<FolderLook> answer_;  // set when answered at once
    std::chrono::steady_clock::time_point deadline_;
  };

  // Starts looking into `path`, answered by `deadline`; an asker of a
  // folder whose look is under way shares that look. Never waits: the look's
  // process is started on a thread of the looks' own, and a deadline
  // counts only from then (the wait for that thread is no time of the
  // folder's). `settled` (may be
  // empty) is called once, from the watching thread and with no lock of
  // ours held, when the word has come or `deadline` has passed, whichever
  // is first: settled() then holds. It may go uncalled for a look settled on
  // return (answered at once, or one whose folder's earlier look is stuck),
  // and is never called where no watching thread can be had: the caller
  // also asks settled() itself.
  std::shared_ptr<const Pending> start(const std::string& path, std::chrono::steady_clock::time_point deadline,
                                       std::function<void()> settled = {});

  // start(), for the folder a process is in, reached through that
  // process's cwd link `link` rather than by a path: the look opens the
  // link, and its answer's path is the system's name of the folder it
  // reached (the path it checked). `read` is that folder's path as read
  // beside the link: the look is shared, and held when it does not answer,
  // only with looks through the same link at the same path read; never
  // with a look by a path's text (the path may lead to another folder than
  // the link does), nor with one at the process in another folder.
  std::shared_ptr<const Pending> start_through(const std::string& link, const std::string& read,
                                               std::chrono::steady_clock::time_point deadline,
                                               std::function<void()> settled = {});

  // start() and waits for its result.
  FolderLook look(const std::string& path, std::chrono::milliseconds bound);

  // The answer `path`'s folder gave a look within the last
  // kFolderRecentAnswer, if it gave one in its bound; none otherwise. Never
  // waits and starts no look.
  std::optional<FolderLook::Answer> recent_answer(const std::string& path) const;

  // How `path`'s folder answers, without its descriptor: a folder that
  // answered within the last kFolderRecentAnswer is taken at that word,
  // others are looked into (look(), waiting `bound` at most). For callers
  // that only need to know whether a folder answers, as often as requests
  // come.
  FolderLook::Answer answer_of(const std::string& path, std::chrono::milliseconds bound);

 private:
  // Looks into `path` (opened as given), shared by `key`: the folder's
  // key, which tells one look's folder from another's.
  std::shared_ptr<const Pending> start_keyed(const std::string& path, const std::optional<std::string>& read,
                                             std::chrono::steady_clock::time_point deadline,
                                             std::function<void()> settled);

  std::shared_ptr<Shared> shared_;
};

}  // namespace quorvane::lib
