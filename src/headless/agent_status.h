// What a tab's coding agent is doing: the states its hooks report, and the
// timed probe of the tab's process tree that notices an agent that has gone
// and keeps a thinking agent with running tools fresh. Both run inside the
// request step, on the main loop's thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "agent_probe/probe_clock.h"
#include "agent_probe/proc_fs.h"
#include "daemon_state/requests.h"
#include "headless/log_sink.h"
#include "headless/tab.h"

namespace quorvane::headless {

using daemon_state::kAgentError;
using daemon_state::kAgentThinking;
using daemon_state::kAgentWaiting;
// The label of a report that asks to forget the agent ("idle").
using daemon_state::kClearAgentLabel;
// A status older than this many whole seconds lapses.
inline constexpr long long kAgentStatusExpirySecs = 121;

inline constexpr std::string_view kInvalidSessionIdWarning = "agent status: ignoring invalid session id for tab {}";

// Forgets the agent: status, session id, kind and plan mode become absent;
// the daemon flag and the agent pid stay.
void forget_agent(Tab& tab);

// Applies one report to its tab (found by the caller).
void apply_status_report(Tab& tab, const daemon_state::StatusReport& report, Instant now,
                         const LogSink& log = daemon_log_sink);

// Applies the reports in arrival order; reports for ids without a tab are dropped.
void apply_status_reports(std::vector<Tab>& tabs, const std::vector<daemon_state::StatusReport>& reports, Instant now,
                          const LogSink& log = daemon_log_sink);

// The agent pass of one step: when the clock says a pass is due, probes the
// agent tabs (all of them in a full pass, else those thinking or with new
// output), then updates the unreviewed marks and lapses old statuses. Nothing
// happens when no pass is due.
void run_agent_pass(std::vector<Tab>& tabs, Instant now, agent_probe::ProbeClock& clock,
                    const agent_probe::ProcFs& proc);

}  // namespace quorvane::headless
