#include "headless/process_hold.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <thread>

#include "headless/process_tree.h"
#include "lib/process.h"

namespace quorvane::headless {
namespace {

// How often processes without a descriptor are looked at while waiting.
constexpr std::chrono::milliseconds kPollStep{1};

}  // namespace

bool ProcessHold::send(pid_t pid, Held& h, int sig) {
  const bool sent = (h.fd ? lib::signal_pidfd(h.fd.get(), sig) : ::kill(pid, sig) == 0) || errno == ESRCH;
  if (!sent) h.denied = true;
  return sent;
}

bool ProcessHold::gone(pid_t pid, const Held& h) const {
  if (h.fd) {
    pollfd p{h.fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  const auto stat = proc_.read(static_cast<std::uint32_t>(pid), "stat");
  if (!stat) return true;
  const std::size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

bool ProcessHold::running(pid_t pid) const {
  const auto it = held_.find(pid);
  return it != held_.end() && !gone(pid, it->second);
}

bool ProcessHold::hold(pid_t pid, const std::function<bool()>& still_found) {
  if (pid <= 1 || pid == self_) return false;
  if (const auto it = held_.find(pid); it != held_.end()) {
    // Once the held process is gone its number may name a new one (numbers
    // come round fast under a program that forks without end). What is
    // listed under it is the held one, ended and not yet reaped, when it
    // has ended too.
    if (!it->second.fd || !gone(pid, it->second)) return false;
    const auto stat = proc_.read(static_cast<std::uint32_t>(pid), "stat");
    const std::size_t close = stat ? stat->rfind(')') : std::string::npos;
    if (close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] == 'Z') return false;
    held_.erase(it);
  }
  Held h;
  h.fd = lib::open_pidfd(pid);
  if (!h.fd && errno == ESRCH) return false;  // already gone
  if (!still_found()) return false;
  (void)send(pid, h, SIGSTOP);
  held_.emplace(pid, std::move(h));
  order_.push_back(pid);
  return true;
}

std::size_t ProcessHold::hold_below(pid_t root, pid_t lineage_root) {
  std::size_t added = 0;
  std::vector<pid_t> stack{root};
  std::set<pid_t> walked;
  while (!stack.empty()) {
    const pid_t p = stack.back();
    stack.pop_back();
    if (!walked.insert(p).second) continue;
    for (const pid_t c : children_of(proc_, p)) {
      if (c == self_ || walked.count(c) > 0) continue;
      const bool newly = hold(c, [&] {
        const auto parent = parent_of(proc_, c);
        return parent && (*parent == lineage_root || held(*parent));
      });
      if (newly) ++added;
      if (newly || held(c)) stack.push_back(c);
    }
  }
  return added;
}

void ProcessHold::kill_all() {
  for (auto& [pid, h] : held_) (void)send(pid, h, SIGKILL);
}

std::vector<pid_t> ProcessHold::wait_gone(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    std::size_t waiting = 0;
    std::vector<pollfd> fds;
    for (const auto& [pid, h] : held_) {
      if (h.denied || gone(pid, h)) continue;
      ++waiting;
      if (h.fd) fds.push_back(pollfd{h.fd.get(), POLLIN, 0});
    }
    const auto now = std::chrono::steady_clock::now();
    if (waiting == 0 || now >= deadline) break;
    if (fds.size() == waiting) {
      // Every one has a process descriptor: sleep until one of them is gone.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      (void)::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(1, left.count())));
    } else {
      std::this_thread::sleep_for(kPollStep);
    }
  }
  std::vector<pid_t> alive;
  for (const auto& [pid, h] : held_) {
    if (!gone(pid, h)) alive.push_back(pid);
  }
  std::sort(alive.begin(), alive.end());
  return alive;
}

}  // namespace quorvane::headless
