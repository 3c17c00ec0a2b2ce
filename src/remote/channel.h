// An unbounded first-in-first-out channel between threads: copyable senders,
// one receiver. The receiver sees the channel closed once it is empty and
// every sender is gone; a send fails once the receiver is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvane::remote {

template <class T>
struct ChannelState {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // False when the receiver is gone (the value is dropped).
  bool send(T value) const {
    if (!s_) return false;
    {
      std::lock_guard<std::mutex> hold(s_->lock);
      if (!s_->receiver_alive) return false;
      s_->items.push_back(std::move(value));
    }
    s_->ready.notify_one();
    return true;
  }

  void reset() {
    if (!s_) return;
    {
      std::lock_guard<std::mutex> hold(s_->lock);
      --s_->senders;
    }
    s_->ready.notify_all();
    s_.reset();
  }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard<std::mutex> hold(s_->lock);
    ++s_->senders;
  }
  std::shared_ptr<ChannelState<T>> s_;
};

// What a receive gives: a value, nothing yet, or a closed channel.
template <class T>
struct Received {
  std::optional<T> value;
  bool closed = false;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    reset();
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  Received<T> try_recv() { return recv_for(std::chrono::milliseconds(0)); }

  // Waits at most `limit` for a value.
  template <class Rep, class Period>
  Received<T> recv_for(std::chrono::duration<Rep, Period> limit) {
    Received<T> out;
    if (!s_) {
      out.closed = true;
      return out;
    }
    std::unique_lock<std::mutex> hold(s_->lock);
    s_->ready.wait_for(hold, limit, [&] { return !s_->items.empty() || s_->senders == 0; });
    if (!s_->items.empty()) {
      out.value = std::move(s_->items.front());
      s_->items.pop_front();
    } else if (s_->senders == 0) {
      out.closed = true;
    }
    return out;
  }

  void reset() {
    if (!s_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard<std::mutex> hold(s_->lock);
      s_->receiver_alive = false;
      dropped.swap(s_->items);
    }
    s_.reset();
  }

 private:
  std::shared_ptr<ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quorvane::remote
