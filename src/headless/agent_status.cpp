/*
 * Keeps each Tab's agent fields current from two sources: status reports, which are matched by tab
 * id and applied, and probes of the process tree paced by a ProbeClock. run_agent_pass probes only
 * tabs with an agent_kind, and only on a full pass, while the agent is thinking, or when output
 * has moved since the last probe. It then updates the unreviewed flag and drops stale statuses.
 */
#include "headless/agent_status.h"

#include <optional>

#include <fmt/format.h>

#include "agent_probe/process_tree.h"
#include "lib/validators.h"

namespace quorvane::headless {
namespace {

// A null counter reads as 0.
std::uint64_t load(const pty_ring::SharedCounter& c) { return c ? c->load() : 0; }

bool is_thinking(const Tab& tab) { return tab.agent_status && tab.agent_status->state == kAgentThinking; }

std::optional<std::uint32_t> child_pid_of(const Tab& tab) {
  if (tab.child_pid <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(tab.child_pid);
}

void probe_tab(Tab& tab, Instant now, const agent_probe::ProcFs& proc) {
  // Records the output position, so the next pass can tell whether output has moved.
  tab.probe_output_end = load(tab.output_end);
  const std::optional<std::uint32_t> child = child_pid_of(tab);
  const std::optional<std::uint32_t> agent = child ? agent_probe::find_agent_process(*child, proc) : std::nullopt;
  // With no agent process found, forget_agent also clears agent_kind, so later passes skip this
  // tab until a new report arrives.
  if (!agent) {
    tab.agent_pid.reset();
    forget_agent(tab);
    return;
  }
  tab.agent_pid = *agent;
  // A busy descendant refreshes `since`, which keeps a thinking status from expiring.
  if (agent_probe::has_busy_descendant(*agent, proc) && is_thinking(tab)) tab.agent_status->since = now;
}

}  // namespace

void forget_agent(Tab& tab) {
  // agent_daemon is left as it is.
  tab.agent_status.reset();
  tab.agent_session_id.reset();
  tab.agent_kind.reset();
  tab.agent_plan_mode.reset();
}

void apply_status_report(Tab& tab, const daemon_state::StatusReport& report, Instant now, const LogSink& log) {
  // This label clears the agent instead of being stored.
  if (report.label && *report.label == kClearAgentLabel) {
    forget_agent(tab);
    return;
  }
  // Every report replaces the status and resets `since` to now.
  tab.agent_status = daemon_state::AgentStatus{report.label, now, report.state};
  if (report.session_id) {
    // The session id is pasted into the agent's resume command line.
    if (lib::valid_agent_session_id(*report.session_id)) {
      tab.agent_session_id = daemon_state::make_shared_text(*report.session_id);
    } else {
      // An invalid session id is only logged, and the previous session id stays.
      if (log) log(LogLevel::Warn, kLogTarget, fmt::format(kInvalidSessionIdWarning, tab.id ? *tab.id : std::string()));
    }
  }
  if (report.agent_kind) tab.agent_kind = daemon_state::make_shared_text(*report.agent_kind);
  if (report.plan_mode) tab.agent_plan_mode = *report.plan_mode;
  if (report.daemon) tab.agent_daemon = *report.daemon;
}

void apply_status_reports(std::vector<Tab>& tabs, const std::vector<daemon_state::StatusReport>& reports, Instant now,
                          const LogSink& log) {
  for (const daemon_state::StatusReport& r : reports) {
    for (Tab& tab : tabs) {
      // The first tab with a matching id takes the report; a report with no matching tab is
      // dropped.
      if (tab.id && tab.id->size() == r.tab_id.size() && *tab.id == r.tab_id) {
        apply_status_report(tab, r, now, log);
        break;
      }
    }
  }
}

void run_agent_pass(std::vector<Tab>& tabs, Instant now, agent_probe::ProbeClock& clock,
                    const agent_probe::ProcFs& proc) {
  const agent_probe::ProbePass pass = clock.begin_pass(now);
  // When the pass is not due, the unreviewed and expiry steps are skipped as well.
  if (!pass.due) return;
  for (Tab& tab : tabs) {
    if (!tab.agent_kind) continue;
    if (pass.full || is_thinking(tab) || load(tab.output_end) != tab.probe_output_end) probe_tab(tab, now, proc);
  }
  for (Tab& tab : tabs) {
    // A viewer marks the tab reviewed, and a thinking agent with no viewer marks it unreviewed;
    // otherwise the flag stays.
    if (load(tab.viewers) != 0) {
      tab.unreviewed = false;
    } else if (is_thinking(tab)) {
      tab.unreviewed = true;
    }
    // A status older than the expiry is dropped unless a probe has refreshed it.
    if (tab.agent_status &&
        agent_probe::whole_seconds_between(tab.agent_status->since, now) >= kAgentStatusExpirySecs) {
      tab.agent_status.reset();
    }
  }
}

}  // namespace quorvane::headless
