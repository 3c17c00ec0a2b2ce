// The graceful shutdown of the main loop.
#include <fmt/format.h>

#include <thread>

#include "headless/log_sink.h"
#include "headless/main_loop.h"
#include "lib/log.h"
#include "lib/process.h"

namespace quorvane::headless {
namespace {

constexpr std::string_view kKillProgram = "kill";

// Runs "kill -s TERM <pids>" (the program found on an absolute PATH entry),
// output discarded, and waits for it; its status is ignored.
void terminate_with_kill(const std::vector<pid_t>& pids) {
  const auto program = lib::resolve_program(kKillProgram);
  if (!program) return;
  lib::SpawnRequest req;
  req.program = *program;
  req.args = {"-s", "TERM"};
  for (pid_t p : pids) req.args.push_back(std::to_string(p));
  auto pid = lib::spawn_process(req);
  if (pid) (void)lib::wait_child(*pid, false);
}

}  // namespace

void shutdown_tabs(MainLoop& loop) {
  QV_INFO(kLogTarget, "{}", kShutdownMessage);
  if (loop.hooks.persist) loop.hooks.persist(loop.tabs, loop.active, true);

  auto tab_id = [](const Tab& t) { return t.id ? *t.id : std::string(); };
  const auto& terminate = loop.shutdown.terminate ? loop.shutdown.terminate : terminate_with_kill;
  for (Tab& tab : loop.tabs) {
    (void)tab.event_loop.shutdown();
    if (!loop.groups) continue;
    const auto pids = loop.groups->tab_pids(tab_id(tab));
    if (!pids.empty()) terminate(pids);
  }

  if (loop.groups) {
    const auto deadline = std::chrono::steady_clock::now() + loop.shutdown.group_wait;
    for (;;) {
      if (std::chrono::steady_clock::now() >= deadline) break;
      bool any = false;
      for (const Tab& tab : loop.tabs) {
        if (!loop.groups->tab_pids(tab_id(tab)).empty()) {
          any = true;
          break;
        }
      }
      if (!any) break;
      std::this_thread::sleep_for(loop.shutdown.poll);
    }
    for (const Tab& tab : loop.tabs) loop.groups->kill_tab(tab_id(tab));
  }
  // The tabs' SSH agents hold keys nobody can reach once their tabs are
  // gone; the next start gives each agent tab a fresh one. A tab taken out
  // of the list whose close is still ending its programs has its agent
  // ended here too: nothing the daemon started outlives a graceful stop.
  if (loop.step.spawn && loop.step.spawn->isolation) {
    for (const Tab& tab : loop.tabs) loop.step.spawn->isolation->ssh_agent_stop(tab_id(tab));
    loop.step.spawn->isolation->ssh_agent_stop_all();
  }
}

}  // namespace quorvane::headless
