/*
 * Hands out live and replay seats per named lane, bounded both per lane and across all lanes. All
 * counting happens under one mutex in a State that every Seat keeps alive. ask runs the grant at
 * once when both bounds have room, or else queues it. A Seat returns its place through give_back
 * when it is reset or assigned over, and give_back passes the place straight to one waiting lane.
 * shutdown marks the state stopping, drops every queued grant and then stops the workers.
 */
#include "api_http/session_lanes.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace quorvane::api_http {
namespace {

constexpr std::size_t idx(LaneWork kind) { return static_cast<std::size_t>(kind); }

}  // namespace

// At least 4 live seats, even when hardware_concurrency reports fewer cores or 0.
// replay_seats_in_all takes half the cores, with at least 2.
std::size_t live_seats() { return std::max<std::size_t>(4, std::thread::hardware_concurrency()); }

std::size_t replay_seats_in_all() { return std::max<std::size_t>(2, std::thread::hardware_concurrency() / 2); }

LaneLimits default_lane_limits() {
  return LaneLimits{live_seats(), kReplaySeatsPerLane, live_seats(), replay_seats_in_all(), kMaxLaneWorkers};
}

SessionLanes::Seat& SessionLanes::Seat::operator=(Seat&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    lane_ = std::move(other.lane_);
    kind_ = other.kind_;
    other.state_.reset();
  }
  return *this;
}

void SessionLanes::Seat::reset() {
  if (!state_) return;
  const std::shared_ptr<State> state = std::move(state_);
  state_.reset();
  give_back(state, lane_, kind_);
}

SessionLanes::SessionLanes(LaneLimits limits)
    : state_(std::make_shared<State>()), workers_(std::max<std::size_t>(1, limits.workers)) {
  limits.live = std::max<std::size_t>(1, limits.live);
  limits.replay = std::max<std::size_t>(1, limits.replay);
  limits.live_total = std::max<std::size_t>(1, limits.live_total);
  limits.replay_total = std::max<std::size_t>(1, limits.replay_total);
  state_->limits = limits;
}

SessionLanes::~SessionLanes() { shutdown(); }

SessionLanes::Seat SessionLanes::make_seat(const std::shared_ptr<State>& state, const std::string& lane,
                                           LaneWork kind) {
  Seat seat;
  seat.state_ = state;
  seat.lane_ = lane;
  seat.kind_ = kind;
  return seat;
}

void SessionLanes::ask(const std::string& lane, LaneWork kind, Grant granted, std::uint64_t since) {
  {
    std::lock_guard lock(state_->mu);
    // Stopping: `granted` is destroyed unrun, outside the lock.
    if (state_->stopping) return;
    Lane& l = state_->lanes[lane];
    const std::size_t k = idx(kind);
    // A seat free in all lanes is one no other lane waits for: every seat
    // given back goes to a waiting lane that may take it.
    if (l.held[k] >= state_->limit(kind) || state_->held_total[k] >= state_->limit_total(kind)) {
      std::deque<Waiting>& queue = l.waiting[k];
      auto at = queue.end();
      if (kind == LaneWork::Replay) {
        at = std::upper_bound(queue.begin(), queue.end(), since,
                              [](std::uint64_t s, const Waiting& w) { return s < w.since; });
      }
      // asked numbers queued asks across all lanes; give_back uses it to break ties between lanes.
      queue.insert(at, Waiting{++state_->asked, since, std::move(granted)});
      return;
    }
    ++l.held[k];
    ++state_->held_total[k];
  }
  // The grant runs outside the lock, so it may call ask or drop a seat without deadlocking on the
  // non-recursive mutex.
  granted(make_seat(state_, lane, kind));
}

void SessionLanes::give_back(const std::shared_ptr<State>& state, const std::string& lane, LaneWork kind) {
  Grant next;
  std::string next_lane;
  {
    std::lock_guard lock(state->mu);
    if (state->stopping) return;
    const std::size_t k = idx(kind);
    auto it = state->lanes.find(lane);
    if (it == state->lanes.end()) return;
    if (it->second.held[k] > 0) --it->second.held[k];
    if (state->held_total[k] > 0) --state->held_total[k];
    // The seat goes to the lane that may take it and holds the fewest of
    // its kind; among those, to the one whose next in line asked first.
    auto best = state->lanes.end();
    for (auto l = state->lanes.begin(); l != state->lanes.end(); ++l) {
      const Lane& c = l->second;
      if (c.waiting[k].empty() || c.held[k] >= state->limit(kind)) continue;
      if (best == state->lanes.end() || c.held[k] < best->second.held[k] ||
          (c.held[k] == best->second.held[k] && c.waiting[k].front().order < best->second.waiting[k].front().order)) {
        best = l;
      }
    }
    // Example: with lanes A holding 2 and B holding 1, both waiting and under the lane limit, the
    // seat goes to B. It is handed over only if the kind's total still has room.
    if (best != state->lanes.end() && state->held_total[k] < state->limit_total(kind)) {
      next = std::move(best->second.waiting[k].front().grant);
      best->second.waiting[k].pop_front();
      ++best->second.held[k];
      ++state->held_total[k];
      next_lane = best->first;
    }
    // The returning lane is erased once idle(); the next ask for its name recreates it through
    // operator[].
    if (it->second.idle()) state->lanes.erase(it);
  }
  // The freed seat is handed on outside the lock; if no lane could take it, it simply stays free.
  if (next) next(make_seat(state, next_lane, kind));
}

void SessionLanes::shutdown() {
  std::vector<Grant> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    for (auto& [name, lane] : state_->lanes) {
      for (auto& queue : lane.waiting) {
        for (auto& w : queue) dropped.push_back(std::move(w.grant));
        queue.clear();
      }
    }
    state_->lanes.clear();
  }
  // A dropped grant may own its session, whose end gives its seats back:
  // that finds the lanes stopping and changes nothing.
  dropped.clear();
  workers_.shutdown();
}

std::size_t SessionLanes::held(const std::string& lane, LaneWork kind) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->lanes.find(lane);
  // A lane absent from the map, for example one erased once idle, reads as 0.
  return it == state_->lanes.end() ? 0 : it->second.held[idx(kind)];
}

std::size_t SessionLanes::waiting(const std::string& lane, LaneWork kind) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->lanes.find(lane);
  return it == state_->lanes.end() ? 0 : it->second.waiting[idx(kind)].size();
}

}  // namespace quorvane::api_http
