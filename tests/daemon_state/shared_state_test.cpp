// Shared state: the producer/consumer contract, slot and queue semantics,
// and the wake-up protocol under stress.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "daemon_state/shared_state.h"

namespace qds = quorvane::daemon_state;
using namespace std::chrono_literals;

TEST(SharedState, TakeMovesEverythingOutAndLeavesItEmpty) {
  qds::SharedState s;
  EXPECT_TRUE(qds::take_pending_requests(s).empty());
  qds::queue_request(s, [](qds::PendingRequests& r) { r.create_requests.push_back({}); });
  qds::queue_request(s, [](qds::PendingRequests& r) { r.create_requests.push_back({"/tmp"}); });
  qds::queue_request(s, [](qds::PendingRequests& r) { r.create_requests.push_back({}); });
  qds::queue_request(s, [](qds::PendingRequests& r) { r.close_requests.push_back("a"); });
  auto taken = qds::take_pending_requests(s);
  ASSERT_EQ(taken.create_requests.size(), 3u);
  EXPECT_FALSE(taken.create_requests[0].cwd);
  EXPECT_EQ(taken.create_requests[1].cwd, "/tmp");
  EXPECT_EQ(taken.close_requests.size(), 1u);
  EXPECT_TRUE(qds::take_pending_requests(s).empty());
  EXPECT_EQ(s.activity_counter()->load(), 4u);
}

TEST(SharedState, NewerSlotValueReplacesAnUnappliedOne) {
  qds::SharedState s;
  qds::queue_request(s, [](qds::PendingRequests& r) { r.activate_request = "first"; });
  qds::queue_request(s, [](qds::PendingRequests& r) { r.activate_request = "second"; });
  qds::queue_request(s, [](qds::PendingRequests& r) { r.relay_mode_request = true; });
  qds::queue_request(s, [](qds::PendingRequests& r) { r.relay_mode_request = false; });
  qds::queue_request(s, [](qds::PendingRequests& r) { r.relay_config_request = qds::RelayConfigRequest{"a", {}}; });
  qds::queue_request(s, [](qds::PendingRequests& r) { r.relay_config_request = qds::RelayConfigRequest{{}, true}; });
  auto taken = qds::take_pending_requests(s);
  EXPECT_EQ(taken.activate_request, "second");
  EXPECT_EQ(taken.relay_mode_request, false);
  ASSERT_TRUE(taken.relay_config_request);
  EXPECT_FALSE(taken.relay_config_request->endpoint);
  EXPECT_EQ(taken.relay_config_request->egress, true);
  // Taken slots are empty afterwards.
  EXPECT_FALSE(qds::take_pending_requests(s).activate_request);
}

TEST(SharedState, EachKindCountsAsPending) {
  using Setter = void (*)(qds::PendingRequests&);
  const Setter setters[] = {
      [](qds::PendingRequests& r) { r.input_requests.push_back({"t", {1}}); },
      [](qds::PendingRequests& r) { r.rename_requests.push_back({"t", "n"}); },
      [](qds::PendingRequests& r) { r.lock_requests.push_back({"t", true}); },
      [](qds::PendingRequests& r) { r.rotate_token_requests.push_back("t"); },
      [](qds::PendingRequests& r) { r.status_requests.push_back({}); },
      [](qds::PendingRequests& r) { r.default_limits_request = qds::LimitsPatch{}; },
      [](qds::PendingRequests& r) { r.claude_only_request = false; },
      [](qds::PendingRequests& r) { r.env_requests.push_back({}); },
  };
  for (auto set : setters) {
    qds::PendingRequests r;
    set(r);
    EXPECT_FALSE(r.empty());
  }
}

// One entry in any queue or slot of the step's list makes the record
// pending, and taking moves it out.
TEST(SharedState, EveryListedQueueCountsAsPendingAndIsTaken) {
  int kinds = 0;
  qds::for_each_queue([&](auto tag) {
    ++kinds;
    qds::SharedState s;
    qds::queue_request(s, [&](qds::PendingRequests& r) {
      auto& queue = r.*decltype(tag)::member;
      if constexpr (requires { queue.emplace_back(); }) {
        queue.emplace_back();
      } else {
        queue.emplace();
      }
      EXPECT_FALSE(r.empty()) << "queue " << kinds;
    });
    EXPECT_FALSE(qds::take_pending_requests(s).empty()) << "queue " << kinds;
    EXPECT_TRUE(qds::take_pending_requests(s).empty()) << "queue " << kinds;
  });
  EXPECT_GT(kinds, 0);
}

TEST(WakeSignal, WaiterReturnsAtOnceWhenTheCounterMoved) {
  qds::SharedState s;
  qds::wake_main_loop(s);
  const auto start = std::chrono::steady_clock::now();
  const auto seen = s.wake_signal()->wait(*s.activity_counter(), 0, 10s);
  EXPECT_EQ(seen, 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(WakeSignal, ProducerWakesAWaitingLoopLongBeforeItsTimeout) {
  qds::SharedState s;
  std::thread producer([&] {
    std::this_thread::sleep_for(50ms);
    qds::queue_request(s, [](qds::PendingRequests& r) { r.close_requests.push_back("x"); });
  });
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t seen = 0;
  while (seen == 0 && std::chrono::steady_clock::now() - start < 20s) {
    seen = s.wake_signal()->wait(*s.activity_counter(), 0, 20s);
  }
  producer.join();
  EXPECT_EQ(seen, 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A waiter with a very long timeout must see every producer's wake-up: if a
// single one were lost, the waiter would sleep for the whole timeout and the
// loop below would not finish.
TEST(WakeSignal, NoWakeUpIsLostUnderStress) {
  qds::SharedState s;
  constexpr std::uint64_t kRounds = 20000;
  std::atomic<std::uint64_t> consumed{0};
  std::atomic<bool> lost{false};
  std::thread consumer([&] {
    std::uint64_t last = 0;
    while (last < kRounds) {
      last = s.wake_signal()->wait(*s.activity_counter(), last, 60s);
      consumed.store(last);
    }
  });
  std::thread producer([&] {
    for (std::uint64_t i = 0; i < kRounds && !lost; ++i) {
      // Wake only once the consumer has seen the previous wake-up, so that
      // each one meets a waiter that is about to wait or already waiting.
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (consumed.load() < i) {
        if (std::chrono::steady_clock::now() > deadline) {
          lost = true;
          break;
        }
        std::this_thread::yield();
      }
      qds::wake_main_loop(s);
    }
  });
  producer.join();
  // Release the consumer whatever happened.
  while (consumed.load() < kRounds) {
    qds::wake_main_loop(s);
    std::this_thread::sleep_for(1ms);
  }
  consumer.join();
  EXPECT_FALSE(lost.load()) << "a wake-up was lost";
}

TEST(SharedState, MasterTokenTokenIsRandomHex) {
  const auto a = qds::generate_api_token();
  const auto b = qds::generate_api_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  for (char c : a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
}

// At a stop, clients waiting for a queued network change hear why it was not
// applied at once; the other queues stay as they are.
TEST(SharedState, AStopTellsWaitingChangesAndLeavesTheRest) {
  using namespace quorvane::daemon_state;
  SharedState s;
  auto net = make_change_pair();
  auto allow = make_change_pair();
  queue_request(s, [&](PendingRequests& r) {
    r.net_requests.push_back(NetRequest{"a", true, net.first});
    r.net_allow_requests.push_back(NetAllowRequest{"a", {}, {"x.example"}, {}, allow.first});
    r.close_requests.push_back("b");
  });
  net.first = ChangePromise();
  allow.first = ChangePromise();
  drop_waited_changes(s, "stopping");
  for (const ChangeWait* w : {&net.second, &allow.second}) {
    const auto told = w->wait(std::chrono::milliseconds(0));
    ASSERT_TRUE(told);
    EXPECT_EQ(told->verdict, ChangeVerdict::kStopping);
    EXPECT_EQ(told->reason, "stopping");
  }
  const PendingRequests left = take_pending_requests(s);
  EXPECT_TRUE(left.net_requests.empty());
  EXPECT_TRUE(left.net_allow_requests.empty());
  EXPECT_EQ(left.close_requests, std::vector<std::string>{"b"});
}

// A tab's changes apply in the order they were asked, whatever their kinds:
// one of a kind the step applies earlier than one already queued for that
// tab goes in the next batch, taken in a later step; other tabs' changes
// keep the step's order within a batch. Waiting changes in any batch are
// answered at a stop.
TEST(SharedState, ATabsChangesApplyInTheOrderAsked) {
  using namespace quorvane::daemon_state;
  SharedState s;
  auto cut = make_change_pair();
  s.data().with([&](SharedStateData& d) {
    queue_for<&PendingRequests::net_allow_requests>(d, "a").push_back(NetAllowRequest{"a", {}, {"x.example"}, {}, {}});
    queue_for<&PendingRequests::lock_requests>(d, "b").push_back(LockRequest{"b", true});  // another tab
    queue_for<&PendingRequests::input_requests>(d, "a").push_back(InputRequest{"a", std::vector<std::uint8_t>(5)});
    queue_for<&PendingRequests::net_requests>(d, "a").push_back(NetRequest{"a", true, cut.first});
    queue_for<&PendingRequests::input_requests>(d, "a").push_back(InputRequest{"a", std::vector<std::uint8_t>(7)});
  });
  cut.first = ChangePromise();
  const std::uint64_t woken = s.activity_counter()->load();
  const PendingRequests first = take_pending_requests(s);
  EXPECT_EQ(first.net_allow_requests.size(), 1u);
  EXPECT_EQ(first.lock_requests.size(), 1u);
  EXPECT_EQ(first.input_requests.size(), 1u);
  EXPECT_TRUE(first.net_requests.empty());
  EXPECT_GT(s.activity_counter()->load(), woken) << "the next batch wakes the loop";
  drop_waited_changes(s, "stopping");
  const auto told = cut.second.wait(std::chrono::milliseconds(0));
  ASSERT_TRUE(told);
  EXPECT_EQ(told->reason, "stopping");
  const PendingRequests second = take_pending_requests(s);
  ASSERT_EQ(second.input_requests.size(), 1u);
  EXPECT_EQ(second.input_requests[0].bytes.size(), 7u);
  EXPECT_TRUE(take_pending_requests(s).empty());
}

// Typed input, an activation and a rename of one tab give the same tab
// whichever applies first: a flood of them fills one batch, not a batch a
// pair. A kind whose order matters still closes the batch, in either
// direction.
TEST(SharedState, OrderFreeKindsOfOneTabShareABatch) {
  using namespace quorvane::daemon_state;
  SharedState s;
  s.data().with([&](SharedStateData& d) {
    for (int i = 0; i < 1000; ++i) {
      queue_for<&PendingRequests::input_requests>(d, "a").push_back(InputRequest{"a", {'x'}});
      queue_for<&PendingRequests::activate_request>(d, "a") = "a";
      queue_for<&PendingRequests::rename_requests>(d, "a").push_back(RenameRequest{"a", "n"});
    }
    queue_for<&PendingRequests::lock_requests>(d, "a").push_back(LockRequest{"a", true});
    queue_for<&PendingRequests::input_requests>(d, "a").push_back(InputRequest{"a", {'y'}});
    queue_for<&PendingRequests::close_requests>(d, "a").push_back("a");
    queue_for<&PendingRequests::rename_requests>(d, "a").push_back(RenameRequest{"a", "last"});
  });
  const PendingRequests flood = take_pending_requests(s);
  EXPECT_EQ(flood.input_requests.size(), 1000u);
  EXPECT_EQ(flood.rename_requests.size(), 1000u);
  EXPECT_EQ(flood.activate_request, "a");
  EXPECT_TRUE(flood.lock_requests.empty());
  const PendingRequests locked = take_pending_requests(s);
  EXPECT_EQ(locked.lock_requests.size(), 1u);
  EXPECT_EQ(locked.input_requests.size(), 1u);
  EXPECT_TRUE(locked.close_requests.empty());
  const PendingRequests closed = take_pending_requests(s);
  EXPECT_EQ(closed.close_requests, std::vector<std::string>{"a"});
  EXPECT_TRUE(closed.rename_requests.empty());
  const PendingRequests renamed = take_pending_requests(s);
  ASSERT_EQ(renamed.rename_requests.size(), 1u);
  EXPECT_EQ(renamed.rename_requests[0].name, "last");
  EXPECT_TRUE(take_pending_requests(s).empty());
}

// One connection's typed input for a tab joins only what it queued in the
// batch being filled: once a change whose order matters closed that batch,
// the tab's next input starts anew, and never lands in what the same
// connection typed meanwhile into another tab.
TEST(SharedState, TypedInputJoinsOnlyWithinItsBatch) {
  using namespace quorvane::daemon_state;
  SharedState s;
  const auto typed = [](const InputRequest& r) { return r.tab_id + ":" + std::string(r.bytes.begin(), r.bytes.end()); };
  s.data().with([&](SharedStateData& d) {
    ASSERT_TRUE(queue_input(d, InputRequest{"a", {'1'}}, 7));
    ASSERT_TRUE(queue_input(d, InputRequest{"a", {'2'}}, 7));
    queue_for<&PendingRequests::lock_requests>(d, "a").push_back(LockRequest{"a", true});
    ASSERT_TRUE(queue_input(d, InputRequest{"b", {'3'}}, 7));
    ASSERT_TRUE(queue_input(d, InputRequest{"a", {'4'}}, 7));
  });
  const PendingRequests first = take_pending_requests(s);
  ASSERT_EQ(first.input_requests.size(), 1u);
  EXPECT_EQ(typed(first.input_requests[0]), "a:12");
  const PendingRequests second = take_pending_requests(s);
  EXPECT_EQ(second.lock_requests.size(), 1u);
  ASSERT_EQ(second.input_requests.size(), 2u);
  EXPECT_EQ(typed(second.input_requests[0]), "b:3");
  EXPECT_EQ(typed(second.input_requests[1]), "a:4");
}

// What the refresh and the env route read of the queue is kept per tab as
// requests are queued, whichever batch they wait in, and goes as the step
// takes them; a stop's dropped changes go with them.
TEST(SharedState, WhatIsQueuedPerTabFollowsEveryBatch) {
  using namespace quorvane::daemon_state;
  SharedState s;
  auto queued = [&] {
    return s.data().with([](SharedStateData& d) {
      note_queued(d.queued, d.requests);
      std::map<std::string, std::array<std::uint32_t, kCorrectingKinds>, std::less<>> c = d.queued.corrections;
      std::map<std::string, std::string> env{{"Z", "z"}};
      apply_queued_env(d.queued, std::optional<std::string>("a"), env);
      return std::pair(c, env);
    });
  };
  auto cut = make_change_pair();
  s.data().with([&](SharedStateData& d) {
    queue_for<&PendingRequests::env_requests>(d, "a").push_back(EnvRequest{"a", {{"X", "1"}, {"Y", "1"}}, {}});
    queue_for<&PendingRequests::input_requests>(d, "a").push_back(InputRequest{"a", {'x'}});
    queue_for<&PendingRequests::badge_requests>(d, "a").push_back(TextSettingRequest{"a", "B"});  // a new batch
    queue_for<&PendingRequests::env_requests>(d, "a").push_back(EnvRequest{"a", {{"X", "2"}}, {"Z"}});
    queue_for<&PendingRequests::lock_requests>(d, "b").push_back(LockRequest{"b", true});
  });
  queue_request(s, [&](PendingRequests& r) { r.net_requests.push_back(NetRequest{"b", true, cut.first}); });
  auto [corrections, env] = queued();
  ASSERT_EQ(corrections.size(), 2u);
  EXPECT_EQ(corrections["a"][6], 1u);  // the badge
  EXPECT_EQ(corrections["b"][0], 1u);  // the lock
  EXPECT_EQ(corrections["b"][2], 1u);  // the cut
  using Env = std::map<std::string, std::string>;
  EXPECT_EQ(env, (Env{{"X", "2"}, {"Y", "1"}}));

  (void)take_pending_requests(s);
  std::tie(corrections, env) = queued();
  EXPECT_EQ(env, (Env{{"X", "2"}}));
  EXPECT_EQ(corrections.size(), 2u);

  cut.first = ChangePromise();
  drop_waited_changes(s, "stopping");
  std::tie(corrections, env) = queued();
  EXPECT_EQ(corrections["b"][2], 0u);
  EXPECT_EQ(corrections["b"][0], 1u);

  (void)take_pending_requests(s);
  std::tie(corrections, env) = queued();
  EXPECT_TRUE(corrections.empty());
  EXPECT_EQ(env, (Env{{"Z", "z"}}));
}
