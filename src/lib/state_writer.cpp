/*
 * Runs state jobs on one detached worker thread fed through a shared Channel. Senders push jobs
 * onto its deque under its mutex, and state_writer_loop pops them in FIFO order and runs each
 * outside the lock. The worker exits once the sender count is zero and the queue is empty.
 * flush_state_writer queues a FlushToken behind the pending jobs and blocks until the worker
 * destroys it, so every earlier job has finished by then.
 */
#include "lib/state_writer.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "lib/log.h"

namespace quorvane::lib {
namespace state_writer_detail {

constexpr char kThreadName[] = "state-writer";
constexpr char kLogTarget[] = "quorvane::state_writer";
constexpr char kLogJobFailed[] = "state-writer job failed: {}";

// Released (replied to or dropped unhandled) exactly once; the flusher waits
// for either.
struct FlushReply {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

class FlushToken {
 public:
  explicit FlushToken(std::shared_ptr<FlushReply> reply) : reply_(std::move(reply)) {}
  FlushToken(FlushToken&&) noexcept = default;
  FlushToken& operator=(FlushToken&&) = delete;
  FlushToken(const FlushToken&) = delete;
  // Setting done under the reply's mutex means a flusher that has just checked its predicate
  // cannot miss the notify. A moved-from token holds no reply, so only the token the worker
  // finally destroys signals.
  ~FlushToken() {
    if (!reply_) return;
    std::lock_guard<std::mutex> lock(reply_->mutex);
    reply_->done = true;
    reply_->cv.notify_all();
  }

 private:
  std::shared_ptr<FlushReply> reply_;
};

using Message = std::variant<StateJob, FlushToken>;

struct Channel {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Message> queue;
  int senders = 0;
  bool receiver_alive = true;
};

void state_writer_loop(const std::shared_ptr<Channel>& channel) {
  for (;;) {
    std::unique_lock<std::mutex> lock(channel->mutex);
    // Wakes for a message or for the last sender's release; messages still queued are drained
    // before exit, even with no senders left.
    channel->cv.wait(lock, [&] { return !channel->queue.empty() || channel->senders == 0; });
    if (channel->queue.empty()) {
      channel->receiver_alive = false;
      return;
    }
    // The message is moved out and the lock dropped before running it, so senders can keep
    // queueing while a slow write runs.
    Message message = std::move(channel->queue.front());
    channel->queue.pop_front();
    lock.unlock();
    if (auto* job = std::get_if<StateJob>(&message)) {
      // A job's own failure is its business; no exception leaves the thread.
      try {
        (*job)();
      } catch (const std::exception& e) {
        QV_WARN(kLogTarget, kLogJobFailed, e.what());
      } catch (...) {
        QV_WARN(kLogTarget, kLogJobFailed, "unknown error");
      }
    }
    // A FlushToken replies when `message` is destroyed here.
  }
}

}  // namespace state_writer_detail

using state_writer_detail::Channel;

StateWriterSender::StateWriterSender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {
  std::lock_guard<std::mutex> lock(channel_->mutex);
  ++channel_->senders;
}

StateWriterSender::StateWriterSender(const StateWriterSender& other) : StateWriterSender(other.channel_) {}

StateWriterSender& StateWriterSender::operator=(const StateWriterSender& other) {
  if (this != &other) {
    // The copy registers as a new sender before the move assignment releases this object's old
    // channel.
    StateWriterSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

StateWriterSender::StateWriterSender(StateWriterSender&& other) noexcept : channel_(std::move(other.channel_)) {}

StateWriterSender& StateWriterSender::operator=(StateWriterSender&& other) noexcept {
  if (this != &other) {
    release();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

StateWriterSender::~StateWriterSender() { release(); }

void StateWriterSender::release() {
  if (!channel_) return;
  {
    std::lock_guard<std::mutex> lock(channel_->mutex);
    // Only the last release wakes the worker, which would otherwise sleep forever on an empty
    // queue.
    if (--channel_->senders == 0) channel_->cv.notify_all();
  }
  channel_.reset();
}

bool StateWriterSender::send(StateJob job) {
  if (!channel_) return false;
  std::lock_guard<std::mutex> lock(channel_->mutex);
  if (!channel_->receiver_alive) return false;
  channel_->queue.emplace_back(std::move(job));
  channel_->cv.notify_one();
  return true;
}

StateWriterSender spawn_state_writer_with(const std::function<bool(std::function<void()>)>& start) {
  auto channel = std::make_shared<Channel>();
  StateWriterSender sender(channel);
  // The body holds its own reference to the channel, so the detached thread keeps it alive after
  // every sender is gone.
  const bool started = start([channel] {
    ::pthread_setname_np(::pthread_self(), state_writer_detail::kThreadName);
    state_writer_detail::state_writer_loop(channel);
  });
  // With no worker, marking the receiver dead makes send and flush return at once instead of
  // queueing work nothing will take.
  if (!started) {
    std::lock_guard<std::mutex> lock(channel->mutex);
    channel->receiver_alive = false;
    channel->queue.clear();
  }
  return sender;
}

StateWriterSender spawn_state_writer() {
  return spawn_state_writer_with([](std::function<void()> body) {
    try {
      std::thread(std::move(body)).detach();
      return true;
    } catch (...) {
      return false;
    }
  });
}

void flush_state_writer(StateWriterSender& sender) {
  using state_writer_detail::FlushReply;
  using state_writer_detail::FlushToken;
  auto reply = std::make_shared<FlushReply>();
  {
    if (!sender.channel_) return;
    std::lock_guard<std::mutex> lock(sender.channel_->mutex);
    if (!sender.channel_->receiver_alive) return;
    sender.channel_->queue.emplace_back(std::in_place_type<FlushToken>, reply);
    sender.channel_->cv.notify_one();
  }
  std::unique_lock<std::mutex> lock(reply->mutex);
  // Waits on the reply's own mutex, not the channel's, so the worker can keep taking messages
  // until it reaches the token.
  reply->cv.wait(lock, [&] { return reply->done; });
}

}  // namespace quorvane::lib
