/*
 * Hands a relayed reply from a producing thread to a coroutine on an Asio executor through a queue
 * guarded by mutex_. The producer's calls change the queue or its flags under the lock and then
 * post a wake-up. next() drains the queue and, when it is empty, parks on a timer that the wake-up
 * cancels. RelaySinkImpl lets one head or error through before any bytes.
 */
#include "api_http/detail/streamed_body.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvane::api_http {
namespace asio = boost::asio;

StreamedBody::StreamedBody(asio::any_io_executor executor) : executor_(std::move(executor)) {}

StreamedBody::~StreamedBody() = default;

void StreamedBody::wake_consumer() {
  // Cancelling the parked timer makes next() look at the queue again; the posted call holds a
  // shared reference, so the body stays alive until it runs.
  asio::post(executor_, [self = shared_from_this()] {
    if (self->waiter_) self->waiter_->cancel();
  });
}

bool StreamedBody::push(RelayEvent event) {
  {
    std::unique_lock lock(mutex_);
    const bool is_piece = std::holds_alternative<std::string>(event);
    // Only byte pieces wait for room, and only while the queue holds kCapacity events; heads and
    // errors never block, and abandon() releases every waiter.
    space_.wait(lock, [&] { return abandoned_ || !is_piece || queue_.size() < kCapacity; });
    // Pushes after finish or cut, or into an abandoned body, are dropped and reported as false.
    if (abandoned_ || finished_) return false;
    queue_.push_back(std::move(event));
  }
  wake_consumer();
  return true;
}

void StreamedBody::finish() {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
  }
  wake_consumer();
}

void StreamedBody::cut() {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    cut_ = true;
  }
  wake_consumer();
}

void StreamedBody::abandon() {
  {
    std::lock_guard lock(mutex_);
    if (abandoned_) return;
    abandoned_ = true;
    queue_.clear();
  }
  space_.notify_all();
  wake_consumer();
}

bool StreamedBody::abandoned() {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

bool StreamedBody::ended_early() {
  std::lock_guard lock(mutex_);
  return abandoned_ || cut_;
}

asio::awaitable<std::optional<RelayEvent>> StreamedBody::next() {
  asio::steady_timer timer(executor_);
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (!queue_.empty()) {
        RelayEvent event = std::move(queue_.front());
        queue_.pop_front();
        space_.notify_one();
        co_return event;
      }
      // Events queued before finish or cut are still delivered; nullopt comes only once they are
      // drained.
      if (finished_ || abandoned_) co_return std::nullopt;
    }
    // A producer's wake-up posted before this point finds the event queued
    // above; one posted later cancels this wait.
    timer.expires_at(asio::steady_timer::time_point::max());
    waiter_ = &timer;
    // Cleared also when this frame is dropped while waiting.
    struct ClearWaiter {
      asio::steady_timer*& slot;
      ~ClearWaiter() { slot = nullptr; }
    } clear{waiter_};
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void RelaySinkImpl::fail(std::string text) {
  if (answered_) return;
  answered_ = true;
  body_->push(RelayErrorEvent{std::move(text)});
}

void RelaySinkImpl::head(std::uint16_t status, std::optional<std::string> content_type) {
  if (answered_) return;
  answered_ = true;
  body_->push(RelayHeadEvent{status, std::move(content_type)});
}

void RelaySinkImpl::cut() {
  if (answered_) body_->cut();
}

bool RelaySinkImpl::chunk(std::string bytes) {
  if (!answered_) return false;
  return body_->push(std::move(bytes));
}

}  // namespace quorvane::api_http
