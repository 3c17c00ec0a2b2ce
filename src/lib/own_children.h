// The children this process starts on purpose and waits for itself (tab
// programs, helpers run to completion). A process that adopts orphans (a
// child subreaper) also gets children nobody started: those are reaped by
// whoever looks after orphans, which must never take the exit status of a
// child that someone else waits for.
//
// The contract that makes this race-free: a spawner holds a
// ChildRegistration from before it starts the child until it has kept the
// child's id, and a waiter forgets the id only after it has reaped the child.
// The orphan reaper decides only while it holds an OwnChildrenView, which
// excludes every registration in progress: any child it then sees that is
// not kept was not started on purpose, and stays its child (unreaped, its id
// cannot be reused) until the reaper itself reaps it.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <shared_mutex>

namespace quorvane::lib {

// Held by a spawner around starting one child. Several spawners may hold
// one at once; an OwnChildrenView waits for all of them.
class ChildRegistration {
 public:
  ChildRegistration();
  ChildRegistration(const ChildRegistration&) = delete;
  ChildRegistration& operator=(const ChildRegistration&) = delete;

  // Records `pid` as started on purpose (ids <= 0 are ignored).
  void keep(pid_t pid);

 private:
  std::shared_lock<std::shared_mutex> gate_;
};

// Drops one record of `pid`; its waiter calls this once it has reaped it.
// A number kept twice (reused after a reap) stays kept until forgotten twice.
void forget_child(pid_t pid);

// waitpid() that forgets the child it reaps.
pid_t wait_own_child(pid_t pid, int* status, int options);

// While it lives, no child is being registered.
class OwnChildrenView {
 public:
  OwnChildrenView();
  OwnChildrenView(const OwnChildrenView&) = delete;
  OwnChildrenView& operator=(const OwnChildrenView&) = delete;

  bool started_on_purpose(pid_t pid) const;

 private:
  std::unique_lock<std::shared_mutex> gate_;
};

}  // namespace quorvane::lib
