// The outbox and inbox counts of the tabs' folders, shared by every session
// that shows them. A folder is recounted at most once a second however many
// sessions watch it. Sessions only ask (want) and read (known): the
// board's own thread has the folder worker's children count each box
// (box_worker::BoxWork) and waits for their words within the bound; a box
// that does not answer keeps its last count (0 before any), and while its
// verdict stands it is not asked again (box_worker/box_work.h). Nothing is
// started on a session's thread, and nothing under a lock a session takes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "box_worker/box_work.h"

namespace quorvane::api_ws {

// A folder no session asked about for this long is forgotten.
inline constexpr std::chrono::seconds kBoxBoardForget{60};

struct BoxTally {
  std::uint64_t outbox = 0;
  std::uint64_t inbox = 0;
  bool operator==(const BoxTally&) const = default;
};

// Both boxes of `cwd` counted in the calling process (count_box_dir): a
// test's stand-in for the worker, never the daemon's way.
BoxTally walk_box_tally(const std::string& cwd);

class BoxCountBoard {
 public:
  using Clock = std::chrono::steady_clock;
  // Seam: counts a folder's boxes in place of the worker, on the board's
  // thread (a test's stand-in).
  using Walk = std::function<BoxTally(const std::string& cwd)>;

  // Counts with `work` (null, and no `walk`: nothing is counted, every
  // count stays 0). Starts the board's thread, which holds `work`.
  explicit BoxCountBoard(std::shared_ptr<box_worker::BoxWork> work, Walk walk = {});
  // The thread ends once its round is over; what it waits for is dropped.
  ~BoxCountBoard();
  BoxCountBoard(const BoxCountBoard&) = delete;
  BoxCountBoard& operator=(const BoxCountBoard&) = delete;

  // The counts last made of `cwd` (0 and 0 before any); the inbox's 0 for
  // a read-only viewer.
  BoxTally known(const std::string& cwd, bool read_only = false);

  // Asks for a recount of `cwd` when its last one began kBoxRecountInterval
  // ago or more (or the clock went back) and none is under way; whether it
  // asked. Never waits and starts nothing itself.
  bool want(const std::string& cwd, Clock::time_point now);

  // Whether counts of `cwd` were ever made: Known once a recount counted a
  // box; Missing while none did and the last recount counted nothing (the
  // folder did not answer), or when the board counts nothing; else Coming
  // (a recount is under way, or none was asked for yet).
  enum class FirstCount { Known, Coming, Missing };
  FirstCount first_count(const std::string& cwd);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvane::api_ws
