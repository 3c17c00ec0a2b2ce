/*
 * Checks the state writer, which runs the jobs given to a sender on one worker, in the order they
 * were sent, never two at once. flush_state_writer blocks until every job sent before it has
 * finished. A job that throws does not stop later jobs, and a writer whose thread could not start
 * refuses jobs. Copies of a sender share one queue, and the worker's loop ends once every copy is
 * gone.
 */
#include "lib/state_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorvane::lib {
namespace {

TEST(StateWriter, JobsRunInOrderOneAtATime) {
  StateWriterSender sender = spawn_state_writer();
  std::mutex m;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(sender.send([&, i] {
      // fetch_add returns the count from before this job entered, so a nonzero value means another
      // job was running at the same time.
      if (running.fetch_add(1) != 0) overlapped = true;
      {
        std::lock_guard<std::mutex> g(m);
        order.push_back(i);
      }
      // Yielding widens the window in which a second job could start, if the writer ever ran jobs
      // concurrently.
      std::this_thread::yield();
      running.fetch_sub(1);
    }));
  }
  flush_state_writer(sender);
  EXPECT_FALSE(overlapped.load());
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(StateWriter, FlushReturnsOnlyAfterEarlierJobs) {
  StateWriterSender sender = spawn_state_writer();
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<bool> a_done{false}, b_done{false};
  sender.send([&, opened] {
    // Job A blocks on the gate, so a flush must wait for it; the gate opens only after the flusher
    // thread is created.
    opened.wait();
    a_done = true;
  });
  sender.send([&] { b_done = true; });
  std::thread flusher([&] {
    flush_state_writer(sender);
    // Both jobs sent before the flush have finished by now.
    EXPECT_TRUE(a_done.load());
    EXPECT_TRUE(b_done.load());
  });
  gate.set_value();
  flusher.join();
  flush_state_writer(sender);  // idle writer: returns promptly
}

TEST(StateWriter, FailingJobDoesNotStopLaterJobs) {
  StateWriterSender sender = spawn_state_writer();
  std::atomic<bool> later_ran{false};
  sender.send([] { throw std::runtime_error("disk full"); });
  sender.send([&] { later_ran = true; });
  flush_state_writer(sender);
  EXPECT_TRUE(later_ran.load());
}

TEST(StateWriter, ThreadThatCouldNotStartDropsJobsAndFlushes) {
  // The spawn hook returns false, as it would for a thread that could not start.
  StateWriterSender sender = spawn_state_writer_with([](std::function<void()>) { return false; });
  bool ran = false;
  EXPECT_FALSE(sender.send([&] { ran = true; }));
  flush_state_writer(sender);  // returns at once
  EXPECT_FALSE(ran);
}

TEST(StateWriter, LoopEndsWhenEverySenderIsGone) {
  std::thread worker;
  std::atomic<int> ran{0};
  {
    StateWriterSender sender = spawn_state_writer_with([&](std::function<void()> body) {
      // Keeping the worker thread out here lets the test join it after both senders leave scope.
      worker = std::thread(std::move(body));
      return true;
    });
    // The copy shares the first sender's queue, so the loop keeps running until both are destroyed
    // at the closing brace.
    StateWriterSender second = sender;
    sender.send([&] { ++ran; });
    second.send([&] { ++ran; });
  }
  worker.join();  // returns because the loop ended
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace quorvane::lib
