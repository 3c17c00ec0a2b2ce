/*
 * Walks the tree below `self` depth-first with one Collector per search. A process carrying the
 * tab's id becomes a root and is taken with its whole subtree. One carrying another id is skipped
 * with its subtree, and an unmarked one is looked into. A shared visited set keeps each pid listed
 * once.
 */
#include "headless/marked_processes.h"

#include <set>

#include "headless/process_tree.h"

namespace quorvane::headless {
namespace {

class Collector {
 public:
  Collector(const agent_probe::ProcFs& proc, pid_t self) : proc_(proc), self_(self) {}

  // `pid` and everything below it.
  void take_subtree(pid_t pid) {
    for (const pid_t p : subtree_of(proc_, pid, self_)) {
      // insert().second is true only the first time a pid is seen, so found_ keeps discovery order
      // with no duplicates even when subtrees meet.
      if (visited_.insert(p).second) found_.push_back(p);
    }
  }

  // Looks below `root` (not at `root` itself) for marked processes.
  void search_below(pid_t root, std::string_view tab_id) {
    // Starts from the root's children, so `root` itself is never examined or listed.
    std::vector<pid_t> stack = children_of(proc_, root);
    while (!stack.empty()) {
      const pid_t p = stack.back();
      stack.pop_back();
      if (p == self_ || visited_.count(p) > 0) continue;
      const auto mark = tab_mark_after_load(proc_, p);
      // A matching process goes to roots_ before its subtree is taken, and its descendants are not
      // checked for marks: lineage alone makes them the tab's.
      if (mark && *mark == tab_id) {
        roots_.push_back(p);
        take_subtree(p);
        continue;
      }
      // An unmarked or foreign-marked process is only marked visited, never listed.
      visited_.insert(p);
      if (mark) continue;  // another tab's
      for (const pid_t c : children_of(proc_, p)) stack.push_back(c);
    }
  }

  // The lists are moved out, so each Collector answers once.
  std::vector<pid_t> take() { return std::move(found_); }
  std::vector<pid_t> take_roots() { return std::move(roots_); }

 private:
  const agent_probe::ProcFs& proc_;
  pid_t self_;
  std::set<pid_t> visited_;
  std::vector<pid_t> found_;
  std::vector<pid_t> roots_;
};

// Each public function runs its own full walk, so the two lists come from separate reads of /proc
// and can differ if the tree changed in between.
Collector search(const agent_probe::ProcFs& proc, pid_t self, std::string_view tab_id) {
  Collector c(proc, self);
  // An empty id would match every program whose mark was emptied.
  if (!tab_id.empty()) c.search_below(self, tab_id);
  return c;
}

}  // namespace

std::vector<pid_t> marked_tab_processes(const agent_probe::ProcFs& proc, pid_t self, std::string_view tab_id) {
  return search(proc, self, tab_id).take();
}

std::vector<pid_t> marked_tab_roots(const agent_probe::ProcFs& proc, pid_t self, std::string_view tab_id) {
  return search(proc, self, tab_id).take_roots();
}

}  // namespace quorvane::headless
