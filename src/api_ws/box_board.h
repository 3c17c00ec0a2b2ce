// The outbox and inbox counts of the tabs' folders, shared by every session
// that shows them. A folder is recounted at most once a second however many
// sessions watch it, by one of them and off the listener's thread; before
// it is walked it is looked into through the daemon's folder looks
// (lib/folder_look.h), and a folder that does not answer is not walked: its
// counts stay as last known (0 before any).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/folder_look.h"

namespace quorvane::api_ws {

// A folder no session recounted for this long is forgotten.
inline constexpr std::chrono::seconds kBoxBoardForget{60};

struct BoxTally {
  std::uint64_t outbox = 0;
  std::uint64_t inbox = 0;
  bool operator==(const BoxTally&) const = default;
};

// Both boxes of `cwd` counted (count_box_dir).
BoxTally walk_box_tally(const std::string& cwd);

class BoxCountBoard : public std::enable_shared_from_this<BoxCountBoard> {
 public:
  using Clock = std::chrono::steady_clock;
  // Seam: how a folder's boxes are counted; empty: walk_box_tally.
  using Walk = std::function<BoxTally(const std::string& cwd)>;

  // `looks`: what looks into a folder before it is walked, waiting `bound`
  // at most; null: folders are walked without a look. Made shared
  // (std::make_shared): a recount reaches its board weakly.
  explicit BoxCountBoard(lib::FolderLooks* looks, Walk walk = {},
                         std::chrono::milliseconds bound = lib::kFolderAnswerBound);
  BoxCountBoard(const BoxCountBoard&) = delete;
  BoxCountBoard& operator=(const BoxCountBoard&) = delete;

  // One recount of a folder: its look, and the walk once the look entered
  // the folder. The folder's recount is under way while this lives.
  class Recount {
   public:
    ~Recount();
    const std::string& folder() const { return folder_; }
    // Whether the look has answered or passed its bound (or there is none).
    // Never waits.
    bool settled() const;
    // Once settled: whether the folder may be walked.
    bool entered() const;

   private:
    friend class BoxCountBoard;
    std::weak_ptr<BoxCountBoard> board_;
    std::string folder_;
    std::shared_ptr<const lib::FolderLooks::Pending> look_;  // none: no look
  };

  // The counts last made of `cwd` (0 and 0 before any); the inbox's 0 for
  // a read-only viewer.
  BoxTally known(const std::string& cwd, bool read_only = false);

  // Whether the counts of `cwd` were ever made: Known once a walk kept
  // them; Missing while none was and the last look did not let one be made
  // (the folder did not answer); else Coming (a recount is under way, or
  // none was asked for yet).
  enum class FirstCount { Known, Coming, Missing };
  FirstCount first_count(const std::string& cwd);

  // A recount of `cwd`, its look started, when its last one began
  // kBoxRecountInterval ago or more (or the clock went back) and none is
  // under way; none otherwise.
  std::shared_ptr<Recount> claim(const std::string& cwd, Clock::time_point now);

  // Walks the recount's folder when its look entered it and keeps the
  // counts; otherwise the counts stay (a settled look that did not enter
  // is noted, at no cost). Runs on the caller's thread, which is never a
  // listener's when the look entered: the walk may take long.
  void walk(const Recount& recount);

 private:
  struct Entry {
    BoxTally tally;
    std::optional<Clock::time_point> began;
    bool under_way = false;
    bool walked = false;      // `tally` was made by a walk
    bool unanswered = false;  // the last settled look did not enter
  };
  void release(const std::string& folder);

  lib::FolderLooks* looks_;
  Walk walk_;
  std::chrono::milliseconds bound_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace quorvane::api_ws
