// Internal to the api_http module (Asio types): the bounded hand-over of a
// relayed reply from the forwarder's worker thread to the connection that
// sends it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "api_http/types.h"

namespace quorvane::api_http {

struct RelayHeadEvent {
  std::uint16_t status = 0;
  std::optional<std::string> content_type;
};
struct RelayErrorEvent {
  std::string text;
};
using RelayEvent = std::variant<RelayHeadEvent, RelayErrorEvent, std::string>;

// One relayed reply: a queue of events (head or error first, then body
// pieces) with room for `capacity` body pieces. The producer blocks while it
// is full; the consumer waits asynchronously on the listener thread.
class StreamedBody : public std::enable_shared_from_this<StreamedBody> {
 public:
  static constexpr std::size_t kCapacity = 16;

  explicit StreamedBody(boost::asio::any_io_executor executor);
  ~StreamedBody();

  // Producer side (any thread). push() returns false once the consumer is
  // gone; finish() marks the end (also when nothing was pushed).
  bool push(RelayEvent event);
  void finish();
  // Ends the body as cut short: after what was pushed, the consumer sees the
  // end and was_cut() holds.
  void cut();

  // Consumer side (listener thread): the next event, or none once the
  // producer has finished and everything was taken.
  boost::asio::awaitable<std::optional<RelayEvent>> next();
  // The consumer stops reading (also when its client is gone): a blocked
  // producer is released and a waiting next() ends.
  void abandon();
  // Whether the consumer has stopped reading (any thread).
  bool abandoned();
  // Whether the body ended early: cut by the producer, or abandoned. A
  // reply that ends so must not be completed on the wire.
  bool ended_early();

 private:
  void wake_consumer();

  boost::asio::any_io_executor executor_;
  std::mutex mutex_;
  std::condition_variable space_;
  std::deque<RelayEvent> queue_;
  bool finished_ = false;
  bool abandoned_ = false;
  bool cut_ = false;
  // Listener thread only: the timer the consumer waits on, if waiting.
  boost::asio::steady_timer* waiter_ = nullptr;
};

// The sink handed to the forwarder; ends the reply when destroyed.
class RelaySinkImpl final : public RelayReplySink {
 public:
  explicit RelaySinkImpl(std::shared_ptr<StreamedBody> body) : body_(std::move(body)) {}
  ~RelaySinkImpl() override { body_->finish(); }
  void fail(std::string text) override;
  void head(std::uint16_t status, std::optional<std::string> content_type) override;
  bool chunk(std::string bytes) override;
  bool receiver_gone() override { return body_->abandoned(); }
  void cut() override;

 private:
  std::shared_ptr<StreamedBody> body_;
  bool answered_ = false;
};

}  // namespace quorvane::api_http
