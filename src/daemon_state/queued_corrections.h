// Route corrections that a snapshot refresh must not undo. Routes write some
// settings into the published snapshot at once (lock, schedule, net,
// net-allow, share tokens, badge, context, colour) and queue the change; a
// refresh built from the live tabs before the main loop has applied the
// queue would publish the old value again, and a lock the route reported in
// force would not be. While such a request is still queued, the refresh
// keeps the published value of that setting.
//
// What is queued is summed up per tab as it is queued and taken
// (QueuedSummary), so that neither the refresh nor a route walks every
// queued request: their cost follows the tabs, not the length of the queue.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon_state/requests.h"
#include "daemon_state/tab_snapshot.h"

namespace quorvane::daemon_state {

// The kinds whose route corrects the published snapshot at once.
inline constexpr std::size_t kCorrectingKinds = 8;

// One queued change of an environment map, as the step will apply it.
struct QueuedEnvChange {
  std::map<std::string, std::string> set;
  std::vector<std::string> unset;
};

// The queued changes of one environment map, oldest first, and what they
// come to: per variable any of them names, what the last one naming it
// leaves (a value, or none: removed) and how many name it. A route reads
// what the map will be without walking the changes.
struct QueuedEnv {
  std::deque<QueuedEnvChange> changes;
  struct Last {
    std::optional<std::string> value;
    std::size_t naming = 0;
  };
  std::map<std::string, Last, std::less<>> last;
};

// What is queued and not taken yet, per tab. Kept under the shared state's
// lock, caught up with the batch being filled (note_queued) before it is
// read, closed or taken, and lessened by what the step takes (forget_taken).
struct QueuedSummary {
  // Per tab id: how many requests of each correcting kind are queued.
  std::map<std::string, std::array<std::uint32_t, kCorrectingKinds>, std::less<>> corrections;
  // Per environment map (no tab id: the global one): its queued changes.
  std::map<std::optional<std::string>, QueuedEnv> env;
  // How much of each tracked queue of the batch being filled is counted
  // above (the correcting kinds, then the env queue).
  std::array<std::size_t, kCorrectingKinds + 1> noted{};
};

// Counts what was pushed onto `filling` since the last call (a queue that
// was emptied meanwhile is counted again from its start).
void note_queued(QueuedSummary& summary, const PendingRequests& filling);
// Forgets `filling`'s place once it is closed or taken (after note_queued).
void reset_noted(QueuedSummary& summary);
// Takes out of the summary every request of `taken`, a batch that was
// counted whole.
void forget_taken(QueuedSummary& summary, const PendingRequests& taken);

// `vars` with every queued change of one environment map (no tab id: the
// global one) applied, in the order asked. `summary` must be caught up
// with the batch being filled (note_queued); the cost follows the
// variables the changes name, not how many changes are queued.
void apply_queued_env(const QueuedSummary& summary, const std::optional<std::string>& tab_id,
                      std::map<std::string, std::string>& vars);

// For every tab with a queued request of a correcting kind, copies that
// setting from the tab's snapshot in `published` into its snapshot in
// `fresh` (found by id). Called with the shared state's lock held.
void keep_queued_corrections(const std::vector<TabSnapshot>& published, std::vector<TabSnapshot>& fresh,
                             const QueuedSummary& queued);

}  // namespace quorvane::daemon_state
