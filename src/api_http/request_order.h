// The order in which one connection's requests that may change something
// reach the handler: each takes its turn in the order its head arrived, once
// every earlier one has been handled (or has left without being handled).
// HTTP/2 carries many requests of one connection at once; without turns a
// later request could be queued by a worker before an earlier one. Plain
// C++; used on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>

namespace quorvane::api_http {

class RequestOrder {
 public:
  // One request's place; leaves when destroyed or released. The order must
  // outlive it.
  class Turn {
   public:
    Turn() = default;
    Turn(RequestOrder* owner, std::uint64_t number) : owner_(owner), number_(number) {}
    Turn(Turn&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), number_(other.number_) {}
    Turn& operator=(Turn&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        number_ = other.number_;
      }
      return *this;
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { release(); }

    // Every earlier turn has left (true for an empty turn).
    bool first() const { return !owner_ || owner_->front_ == number_; }
    bool held() const { return owner_ != nullptr; }
    // The request was handled, or will not be: later turns need not wait
    // for it any more.
    void release() {
      if (auto* owner = std::exchange(owner_, nullptr)) owner->left(number_);
    }

   private:
    friend class RequestOrder;
    RequestOrder* owner_ = nullptr;
    std::uint64_t number_ = 0;
  };

  RequestOrder() = default;
  RequestOrder(const RequestOrder&) = delete;
  RequestOrder& operator=(const RequestOrder&) = delete;

  // The next place, behind every turn taken so far.
  Turn enter();

  // `wake` runs (on this thread) once `turn` becomes first; it is dropped
  // when the turn leaves first. At most one per turn; not at once when the
  // turn is first already (look at first()).
  void when_first(const Turn& turn, std::function<void()> wake);

  // Turns taken and not yet left.
  std::size_t waiting() const { return next_ - front_ - left_early_.size(); }

 private:
  void left(std::uint64_t number);

  std::uint64_t next_ = 0;
  // The lowest turn that has not left.
  std::uint64_t front_ = 0;
  // Turns behind the front that left first.
  std::set<std::uint64_t> left_early_;
  std::map<std::uint64_t, std::function<void()>> wakes_;
};

}  // namespace quorvane::api_http
