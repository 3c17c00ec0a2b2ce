// Those who hold on to what a credential opened (a terminal stream), told at
// once when credentials are revoked, so that they need not wait for a look
// of their own. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace quorvane::daemon_state {

class CredentialWatchers {
  struct State;

 public:
  // One watcher's place in the list: dropping it (from any thread, also
  // after the list is gone) takes the watcher out. A call that `tell` had
  // already taken may still run once just after.
  class Watch {
   public:
    Watch(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch();

   private:
    std::weak_ptr<State> state_;
    std::uint64_t id_;
  };

  CredentialWatchers() : state_(std::make_shared<State>()) {}
  CredentialWatchers(const CredentialWatchers&) = delete;
  CredentialWatchers& operator=(const CredentialWatchers&) = delete;

  // Adds a watcher: `on_revoked` runs at every `tell` while the watch is
  // kept.
  [[nodiscard]] std::unique_ptr<Watch> watch(std::function<void()> on_revoked);

  // Runs every watcher's call, on this thread and outside the list's lock.
  // The calls must be cheap (hand the news to their owner, never work):
  // the caller may hold other locks.
  void tell() const;

  // Watchers in the list now (tests).
  std::size_t size() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::uint64_t next = 0;
    std::map<std::uint64_t, std::shared_ptr<const std::function<void()>>> calls;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quorvane::daemon_state
