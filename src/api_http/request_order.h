// The order in which one connection's requests that may change something
// reach the handler: each takes its turn in the order its request became
// whole, once every earlier one has been handed on (queued or refused) or
// has left without being handed on. HTTP/2 carries many requests of one
// connection at once; without turns a later request could be queued by a
// worker before an earlier one. Plain C++; used on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>

namespace quorvane::api_http {

class RequestOrder {
  struct Line;

 public:
  // One request's place; leaves when destroyed or released. A turn may
  // outlive its order (a stream's task torn down after its connection):
  // once the order is gone the turn stands in no line and leaving touches
  // nothing.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept : line_(std::move(other.line_)), number_(other.number_) {}
    Turn& operator=(Turn&& other) noexcept {
      if (this != &other) {
        release();
        line_ = std::move(other.line_);
        number_ = other.number_;
      }
      return *this;
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { release(); }

    // Every earlier turn has left (true for an empty turn, and for one
    // whose order is gone).
    bool first() const;
    // The turn stands in a line that still exists.
    bool held() const { return !line_.expired(); }
    // The request was handed on, or will not be: later turns need not wait
    // for it any more.
    void release();

   private:
    friend class RequestOrder;
    Turn(std::weak_ptr<Line> line, std::uint64_t number) : line_(std::move(line)), number_(number) {}
    std::weak_ptr<Line> line_;
    std::uint64_t number_ = 0;
  };

  RequestOrder() : line_(std::make_shared<Line>()) {}
  RequestOrder(const RequestOrder&) = delete;
  RequestOrder& operator=(const RequestOrder&) = delete;

  // The next place, behind every turn taken so far.
  Turn enter();

  // `wake` runs (on this thread) once `turn` becomes first; it is dropped
  // when the turn leaves first, or with the order. At most one per turn;
  // not at once when the turn is first already (look at first()).
  void when_first(const Turn& turn, std::function<void()> wake);

  // Turns taken and not yet left.
  std::size_t waiting() const { return line_->next - line_->front - line_->left_early.size(); }

 private:
  struct Line {
    void left(std::uint64_t number);

    std::uint64_t next = 0;
    // The lowest turn that has not left.
    std::uint64_t front = 0;
    // Turns behind the front that left first.
    std::set<std::uint64_t> left_early;
    std::map<std::uint64_t, std::function<void()>> wakes;
  };

  // Owned here alone: turns only look at it while it lives.
  std::shared_ptr<Line> line_;
};

}  // namespace quorvane::api_http
