// The state writer: one worker thread ("state-writer") that runs file-write
// jobs one at a time in the order they were sent, so the main loop never
// waits for the disk. A flush waits until every job sent before it is done.
#pragma once

#include <functional>
#include <memory>

namespace quorvane::lib {

// A one-shot job owning everything it writes; destroyed after it ran.
using StateJob = std::function<void()>;

namespace state_writer_detail {
struct Channel;
}

// The sending end of the state writer's channel. Copies are further senders;
// the thread ends once every sender is gone and the queue is empty.
class StateWriterSender {
 public:
  StateWriterSender(const StateWriterSender& other);
  StateWriterSender& operator=(const StateWriterSender& other);
  StateWriterSender(StateWriterSender&& other) noexcept;
  StateWriterSender& operator=(StateWriterSender&& other) noexcept;
  ~StateWriterSender();

  // Queues the job. False when the state writer is gone: the job is
  // dropped without running.
  bool send(StateJob job);

 private:
  friend StateWriterSender spawn_state_writer_with(const std::function<bool(std::function<void()>)>& start);
  friend void flush_state_writer(StateWriterSender& sender);
  explicit StateWriterSender(std::shared_ptr<state_writer_detail::Channel> channel);
  void release();

  std::shared_ptr<state_writer_detail::Channel> channel_;
};

// Creates the channel and starts the detached "state-writer" thread. When
// the thread cannot be started nothing is reported: the sender is returned
// anyway, every send fails and every flush returns at once.
StateWriterSender spawn_state_writer();

// As spawn_state_writer, with the thread start replaced: `start` runs the
// given body on a new thread and reports whether it could.
StateWriterSender spawn_state_writer_with(const std::function<bool(std::function<void()>)>& start);

// Returns when every message sent before it has been handled, or at once
// when the state writer is gone.
void flush_state_writer(StateWriterSender& sender);

}  // namespace quorvane::lib
