#include "lib/own_children.h"

#include <sys/wait.h>

#include <unordered_map>

namespace quorvane::lib {
namespace {

struct Registry {
  // Taken shared by spawners, exclusively by a view.
  std::shared_mutex gate;
  // Guards `kept` among concurrent spawners and waiters.
  std::mutex mu;
  std::unordered_map<pid_t, unsigned> kept;
};

// Never destroyed: detached threads may spawn or wait while the process ends.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

ChildRegistration::ChildRegistration() : gate_(registry().gate) {}

void ChildRegistration::keep(pid_t pid) {
  if (pid <= 0) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  ++r.kept[pid];
}

void forget_child(pid_t pid) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  auto it = r.kept.find(pid);
  if (it == r.kept.end()) return;
  if (--it->second == 0) r.kept.erase(it);
}

pid_t wait_own_child(pid_t pid, int* status, int options) {
  const pid_t r = ::waitpid(pid, status, options);
  if (r > 0) forget_child(r);
  return r;
}

OwnChildrenView::OwnChildrenView() : gate_(registry().gate) {}

bool OwnChildrenView::started_on_purpose(pid_t pid) const {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  return r.kept.count(pid) > 0;
}

}  // namespace quorvane::lib
