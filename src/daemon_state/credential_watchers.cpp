/*
 * Keeps revocation callbacks in a map keyed by increasing ids. The map is shared with each Watch
 * through a weak pointer, so a Watch that outlives the list does nothing. tell copies the
 * callbacks out under the lock and runs them after releasing it.
 */
#include "daemon_state/credential_watchers.h"

#include <vector>

namespace quorvane::daemon_state {

CredentialWatchers::Watch::~Watch() {
  const std::shared_ptr<State> state = state_.lock();
  if (!state) return;
  // Declared before the guard, so the removed callback is destroyed only after the mutex is
  // released.
  std::shared_ptr<const std::function<void()>> dropped;
  std::lock_guard<std::mutex> g(state->mu);
  auto it = state->calls.find(id_);
  if (it == state->calls.end()) return;
  dropped = std::move(it->second);
  state->calls.erase(it);
}

std::unique_ptr<CredentialWatchers::Watch> CredentialWatchers::watch(std::function<void()> on_revoked) {
  auto call = std::make_shared<const std::function<void()>>(std::move(on_revoked));
  std::lock_guard<std::mutex> g(state_->mu);
  const std::uint64_t id = ++state_->next;
  state_->calls.emplace(id, std::move(call));
  return std::make_unique<Watch>(state_, id);
}

void CredentialWatchers::tell() const {
  std::vector<std::shared_ptr<const std::function<void()>>> run;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    run.reserve(state_->calls.size());
    for (const auto& [id, call] : state_->calls) run.push_back(call);
  }
  // The callbacks run unlocked, so one of them may drop a Watch without deadlocking on the list's
  // mutex.
  for (const auto& call : run) (*call)();
}

std::size_t CredentialWatchers::size() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->calls.size();
}

}  // namespace quorvane::daemon_state
