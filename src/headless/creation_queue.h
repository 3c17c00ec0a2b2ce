// Tab creations answered "queued" and not made yet. Each creation's folder
// is looked into as soon as the step takes it, side by side with every
// other's (lib/folder_look.h), and the creation is made once its own look
// has answered or passed its bound: a folder that does not answer holds
// only its own creation, for one bound at most, however many are queued.
//
// A creation made is appended at the end of the tab list, as every new tab
// is: one whose folder answers at once is not held behind one asked earlier
// whose folder is slower, and no tab already listed ever moves from its
// index (clients address tabs by index).
#pragma once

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
  std::optional<std::string> requested;  // the request's own folder
  bool inheriting = false;               // the requested folder is no directory
  std::optional<std::string> folder;     // being looked into, or chosen
  std::shared_ptr<const lib::FolderLooks::Pending> look;
  std::optional<lib::FolderLook> found;  // the look's answer for `folder`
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
  // Not made yet, by order.
  std::map<std::uint64_t, QueuedCreation> waiting;
  std::uint64_t next_order = 0;
  // Asked and not looked into yet, in order (a pass starts their looks as
  // far as its share goes).
  std::deque<std::uint64_t> unlooked;
  // Looked into (or needing no look), to be made; the earliest first.
  std::set<std::uint64_t> ready;
  std::shared_ptr<SettledLooks> settled = std::make_shared<SettledLooks>();

  bool empty() const { return waiting.empty(); }
  std::size_t size() const { return waiting.size(); }
  // Whether a pass has something to do without waiting for a look.
  bool has_work() const { return !ready.empty() || !unlooked.empty(); }
  // Queues `c` behind every creation asked before it; returns its order.
  std::uint64_t push(QueuedCreation c);
  // Takes the creation `order` out to be made; none when it is not waiting.
  std::optional<QueuedCreation> take(std::uint64_t order);
};

}  // namespace quorvane::headless
