// The requests a listener is answering: each is held from its complete head
// until the last byte of its answer has been written to its client (or its
// connection ended). At a graceful stop the listener answers what it has
// not handed on with the stopping answer and waits, for a bounded time,
// until every answer held is written; only then does it cut its
// connections. Plain
// C++; used on the listener's thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>

namespace quorvane::api_http {

class AnswersInFlight {
 public:
  // One request being answered; lets go when destroyed or released.
  class Hold {
   public:
    Hold() = default;
    explicit Hold(AnswersInFlight* owner) : owner_(owner) {}
    Hold(Hold&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

    // The answer is written (or will never be).
    void release() {
      if (auto* owner = std::exchange(owner_, nullptr)) owner->answered();
    }
    bool held() const { return owner_ != nullptr; }

   private:
    AnswersInFlight* owner_ = nullptr;
  };

  AnswersInFlight() = default;
  AnswersInFlight(const AnswersInFlight&) = delete;
  AnswersInFlight& operator=(const AnswersInFlight&) = delete;

  // A request's head is complete: it is answered from now on.
  Hold begin();

  // The graceful stop: `none_left` runs (on this thread) once no answer is
  // held, at once when none is. A request that begins after the stop is
  // held too: it gets the stopping answer at once, and that answer is
  // written before the connections are cut.
  void stop(std::function<void()> none_left);
  bool stopping() const { return stopping_; }
  // Answers held now.
  std::size_t held() const { return held_; }

 private:
  void answered();

  std::size_t held_ = 0;
  bool stopping_ = false;
  std::function<void()> none_left_;
};

}  // namespace quorvane::api_http
