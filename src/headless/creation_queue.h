// Tab creations answered "queued" and not made yet. Each creation's folder
// is looked into as soon as the step takes it, side by side with every
// other's (lib/folder_look.h), and the creations are made in the order they
// were asked in, each appended at the end of the tab list, so that no tab
// already listed ever moves from its index. Each tab carries the id its
// creation's answer named, whatever folder it starts in: that is how its
// client tells it from the tabs other clients asked for meanwhile.
//
// A creation whose look has settled waits behind earlier ones only while
// their looks are within their bound: a folder that does not answer settles
// as not answering at its bound, and a creation still being looked into
// past its first look's bound (its requested folder was no directory, and
// the folder it inherits is looked into in turn) is passed over, made when
// its look settles. So creations behind any number into hung folders wait
// one bound at most, never one each.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "daemon_state/creation_reservations.h"
#include "lib/folder_look.h"

namespace quorvane::headless {

// A tab creation answered "queued" and not made yet. It keeps the room its
// route held (CreationReservation) until its tab starts or fails to; its
// working directory is looked into off the main loop before it starts.
struct QueuedCreation {
  daemon_state::CreationReservation reservation;
  std::string id;                        // promised in its answer (empty: a fresh one)
  std::optional<std::string> requested;  // the request's own folder
  bool inheriting = false;               // takes the front tab's folder
  std::optional<std::string> folder;     // being looked into, or chosen
  std::shared_ptr<const lib::FolderLooks::Pending> look;
  std::optional<lib::FolderLook> found;  // the look's answer for `folder`
  // Inheriting from a front shell that moved since its folder was last
  // confirmed: `look` goes through the shell's cwd link, `folder` being the
  // path read, and `fallback` (the front tab's last good folder, none
  // without one) is looked into beside it, by `fallback_look`, for when
  // that look does not confirm the path.
  bool through_shell = false;
  std::optional<std::string> fallback;
  std::shared_ptr<const lib::FolderLooks::Pending> fallback_look;
  // The bound of its first look, as that look tells it: from then on,
  // creations asked after it no longer wait for it. It says none while the
  // look's process waits to be started (that wait is no time of the
  // folder's). Empty before its first look started.
  std::function<std::optional<std::chrono::steady_clock::time_point>()> first_bound;
};

// The creations' looks that settled, as their watching thread tells them:
// the orders of their creations, taken by the main loop.
class SettledLooks {
 public:
  void add(std::uint64_t order) {
    std::lock_guard<std::mutex> g(mu_);
    orders_.push_back(order);
  }
  std::vector<std::uint64_t> take() {
    std::lock_guard<std::mutex> g(mu_);
    return std::exchange(orders_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::uint64_t> orders_;
};

// The bookkeeping of the queued creations, by the order they were asked in.
// Every member is the main loop's, except `settled`, which the looks'
// watching thread adds to.
struct CreationQueue {
  using Clock = std::chrono::steady_clock;
  // Not made yet, by order.
  std::map<std::uint64_t, QueuedCreation> waiting;
  std::uint64_t next_order = 0;
  // Asked and not looked into yet, in order (a pass starts their looks as
  // far as its share goes).
  std::deque<std::uint64_t> unlooked;
  // Looked into (or needing no look), to be made as their turn comes.
  std::set<std::uint64_t> ready;
  std::shared_ptr<SettledLooks> settled = std::make_shared<SettledLooks>();

  bool empty() const { return waiting.empty(); }
  std::size_t size() const { return waiting.size(); }
  // Whether a pass has something to do at `now` without waiting for a look.
  bool has_work(Clock::time_point now) { return !unlooked.empty() || next_to_make(now).has_value(); }
  // Queues `c` behind every creation asked before it; returns its order.
  std::uint64_t push(QueuedCreation c);
  // A look into the folder of creation `order` started, its bound as
  // `bound` tells it. Only its first look's bound holds later creations: a
  // second look (the inherited folder's) never makes them wait longer.
  void look_started(std::uint64_t order, std::function<std::optional<Clock::time_point>()> bound);
  // The creation to be made next at `now`: the earliest waiting one that is
  // ready, with every creation before it past its first look's bound; none
  // while an earlier one is not looked into yet or is within that bound.
  // `settle` (may be empty) is called on each creation looked at that is
  // not ready yet, before it is judged: a look that has ended is taken (it
  // may change the creation, never take it out).
  std::optional<std::uint64_t> next_to_make(Clock::time_point now,
                                            const std::function<void(std::uint64_t)>& settle = {});
  // Takes the creation `order` out to be made; none when it is not waiting.
  std::optional<QueuedCreation> take(std::uint64_t order);
};

}  // namespace quorvane::headless
