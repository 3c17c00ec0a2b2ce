// What a listener's graceful stop reaches at once: each request that waits
// on its client (a body still arriving, a turn behind an earlier request)
// and each HTTP/2 connection registers a call, run once when the stop
// begins, so that it is answered now instead of when its client or the
// runtime's end would have it. Plain C++; listener thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace quorvane::api_http {

class StopCalls {
 public:
  // One registered call; taken back when destroyed (or moved from).
  class Entry {
   public:
    Entry() = default;
    Entry(StopCalls* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    Entry(Entry&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}
    Entry& operator=(Entry&& other) noexcept {
      if (this != &other) {
        reset();
        owner_ = std::exchange(other.owner_, nullptr);
        id_ = other.id_;
      }
      return *this;
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { reset(); }
    void reset() {
      if (auto* owner = std::exchange(owner_, nullptr)) owner->calls_.erase(id_);
    }

   private:
    StopCalls* owner_ = nullptr;
    std::uint64_t id_ = 0;
  };

  StopCalls() = default;
  StopCalls(const StopCalls&) = delete;
  StopCalls& operator=(const StopCalls&) = delete;

  // Registers `call` for the stop; once stopped, runs it at once and
  // registers nothing.
  [[nodiscard]] Entry add(std::function<void()> call);

  // The stop: every registered call runs once, in the order registered. A
  // call may take back its own entry or others'. Idempotent.
  void stop();
  bool stopped() const { return stopped_; }

 private:
  std::map<std::uint64_t, std::function<void()>> calls_;
  std::uint64_t next_ = 1;
  bool stopped_ = false;
};

}  // namespace quorvane::api_http
