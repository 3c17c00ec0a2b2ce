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
// same path text, lexically normal): a later look at that folder is
// answered "no answer" at once until the stuck look has ended; any other
// folder, on that mount or reached through a link into it, gets a look of
// its own. A started program enters a folder it was given open by its
// descriptor, never by walking the path again.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/result.h"
#include "lib/unique_fd.h"

namespace quorvane::lib {

// How long a tab's folder may take to answer a look before it counts as not
// answering, wherever the daemon looks into one.
inline constexpr std::chrono::milliseconds kFolderAnswerBound{2000};

struct FolderLook {
  enum class Answer {
    kEntered,           // a directory, entered: `dir` holds it open
    kNotEntered,        // a directory that cannot be entered
    kNotDirectory,      // missing, or not a directory
    kNoAnswer,          // did not answer within its bound, or no look could be made
  };
  Answer answer = Answer::kNotDirectory;
  std::shared_ptr<const UniqueFd> dir;  // with kEntered
  // Whether the folder is a directory, as its metadata says (kEntered and
  // kNotEntered).
  bool is_directory() const { return answer == Answer::kEntered || answer == Answer::kNotEntered; }
};

// A look could not be started (placeholders: the folder, the cause): it
// answers "no answer" at once.
inline constexpr std::string_view kFolderLookNotStartedFormat =
    "folder look: no look into '{}' could be started ({}); it counts as not answering";

// Starts the look program `program` (the tab reaper program) looking into
// `path`; returns the end of the socket its word comes on (close-on-exec).
// Waits only for the program's first process, which leaves at once: the
// look itself goes on in its child.
Result<UniqueFd> start_look_process(const std::string& program, const std::string& path);

// Takes a look's word from `channel` without waiting: none while it has not
// come; kNoAnswer once the look ended without one.
std::optional<FolderLook> take_look_word(int channel);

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
  FolderLooks(const FolderLooks&) = delete;
  FolderLooks& operator=(const FolderLooks&) = delete;

  // One look under way, or shared with an earlier one at the same folder.
  struct Look;

  class Pending {
   public:
    // Whether it has answered or passed its deadline: result() then does
    // not wait. Never waits.
    bool settled() const;
    // Waits until the answer has come or `until`, whichever is first;
    // whether it has come (or the deadline passed).
    bool wait_until(std::chrono::steady_clock::time_point until) const;
    // The answer, waited for until the deadline at most; kNoAnswer after it.
    FolderLook result() const;
    std::chrono::steady_clock::time_point deadline() const { return deadline_; }

   private:
    friend class FolderLooks;
    std::optional<FolderLook> answered_now() const;
    std::shared_ptr<Look> look_;        // none: answered at once
    std::optional<FolderLook> answer_;  // set when answered at once
    std::chrono::steady_clock::time_point deadline_;
  };

  // Starts looking into `path`, answered by `deadline`. `answered` (may be
  // empty) is called once the word has come in time, from a thread that
  // only waits for it on the socket (it never touches the folder); where no
  // such thread can be had it is not called, and the caller learns of the
  // answer from settled().
  std::shared_ptr<const Pending> start(const std::string& path, std::chrono::steady_clock::time_point deadline,
                                       std::function<void()> answered = {});

  // start() and waits for its result.
  FolderLook look(const std::string& path, std::chrono::milliseconds bound);

 private:
  // Shared with the waiting threads, which may outlive this object.
  struct Shared {
    Seams seams;
    std::mutex mu;
    // Per folder (its path lexically normal), the look under way there.
    std::map<std::string, std::shared_ptr<Look>> under_way;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorvane::lib
