// Looking into a folder that may never answer (a mount whose server is
// gone) without waiting on it for long. Each look runs on a thread of its
// own, which enters the folder as a program started there would (in a
// working-directory context of its own) and keeps it open; whoever asked
// waits for it a bounded time, or not at all. A look that outlives its
// bound stays blocked where the mount holds it: every later look at a
// folder of the same mount is answered "no answer" at once, without another
// thread, until that look comes back. A started program enters a folder it
// was given open by its descriptor, never by walking the path again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "lib/unique_fd.h"

namespace quorvane::lib {

struct FolderLook {
  enum class Answer {
    kEntered,           // a directory, entered: `dir` holds it open
    kNotEntered,        // a directory that cannot be entered
    kNotDirectory,      // missing, or not a directory
    kNoAnswer,          // did not answer within its bound
  };
  Answer answer = Answer::kNotDirectory;
  std::shared_ptr<const UniqueFd> dir;  // with kEntered
  // Whether the folder is a directory, as its metadata says (kEntered and
  // kNotEntered).
  bool is_directory() const { return answer == Answer::kEntered || answer == Answer::kNotEntered; }
};

// Enters `path` on the calling thread (which must have a working directory
// of its own) and opens it; blocks as long as the folder's mount does.
FolderLook enter_folder(const std::string& path);

// The mount point `path` lies on, by its text (the longest mount point of
// /proc/self/mountinfo that holds it); "/" when none is known.
std::string mount_point_of(const std::string& path);

class FolderLooks {
 public:
  // Seams: how a folder is entered (on the look's thread) and which mount
  // it lies on; empty: enter_folder and mount_point_of.
  struct Seams {
    std::function<FolderLook(const std::string& path)> enter;
    std::function<std::string(const std::string& path)> mount_of;
  };
  FolderLooks() : FolderLooks(Seams{}) {}
  explicit FolderLooks(Seams seams);
  FolderLooks(const FolderLooks&) = delete;
  FolderLooks& operator=(const FolderLooks&) = delete;

  // One look under way.
  class Pending {
   public:
    // Whether it has answered or passed its deadline: result() then does
    // not wait.
    bool settled() const;
    // The answer, waited for until the deadline at most; kNoAnswer after it.
    FolderLook result() const;
    std::chrono::steady_clock::time_point deadline() const { return deadline_; }

   private:
    friend class FolderLooks;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::optional<FolderLook> answer_;
    std::chrono::steady_clock::time_point deadline_;
  };

  // Starts looking into `path`, answered by `deadline`; `answered` (may be
  // empty) is called on the look's thread once it has answered in time.
  std::shared_ptr<const Pending> start(const std::string& path, std::chrono::steady_clock::time_point deadline,
                                       std::function<void()> answered = {});

  // start() and waits for its result.
  FolderLook look(const std::string& path, std::chrono::milliseconds bound);

 private:
  // Shared with the looks' threads, which may outlive this object.
  struct Shared {
    Seams seams;
    std::mutex mu;
    // Per mount point, the deadlines of the looks under way: once the
    // earliest has passed, the mount holds a look that did not answer.
    std::map<std::string, std::multiset<std::chrono::steady_clock::time_point>> under_way;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorvane::lib
