#include "api_http/session_lanes.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace quorvane::api_http {
namespace {

constexpr std::size_t idx(LaneWork kind) { return static_cast<std::size_t>(kind); }

}  // namespace

std::size_t live_seats_per_lane() {
  return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

LaneLimits default_lane_limits() { return LaneLimits{live_seats_per_lane(), kReplaySeatsPerLane, kMaxLaneWorkers}; }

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

void SessionLanes::ask(const std::string& lane, LaneWork kind, Grant granted) {
  {
    std::lock_guard lock(state_->mu);
    // Stopping: `granted` is destroyed unrun, outside the lock.
    if (state_->stopping) return;
    Lane& l = state_->lanes[lane];
    if (l.held[idx(kind)] >= state_->limit(kind)) {
      l.waiting[idx(kind)].push_back(std::move(granted));
      return;
    }
    ++l.held[idx(kind)];
  }
  granted(make_seat(state_, lane, kind));
}

void SessionLanes::give_back(const std::shared_ptr<State>& state, const std::string& lane, LaneWork kind) {
  Grant next;
  {
    std::lock_guard lock(state->mu);
    if (state->stopping) return;
    auto it = state->lanes.find(lane);
    if (it == state->lanes.end()) return;
    Lane& l = it->second;
    auto& queue = l.waiting[idx(kind)];
    if (!queue.empty()) {
      // The seat passes straight to the next in line.
      next = std::move(queue.front());
      queue.pop_front();
    } else {
      if (l.held[idx(kind)] > 0) --l.held[idx(kind)];
      if (l.idle()) state->lanes.erase(it);
    }
  }
  if (next) next(make_seat(state, lane, kind));
}

void SessionLanes::shutdown() {
  std::vector<Grant> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    for (auto& [name, lane] : state_->lanes) {
      for (auto& queue : lane.waiting) {
        for (auto& g : queue) dropped.push_back(std::move(g));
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
  return it == state_->lanes.end() ? 0 : it->second.held[idx(kind)];
}

std::size_t SessionLanes::waiting(const std::string& lane, LaneWork kind) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->lanes.find(lane);
  return it == state_->lanes.end() ? 0 : it->second.waiting[idx(kind)].size();
}

}  // namespace quorvane::api_http
