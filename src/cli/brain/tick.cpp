/*
 * Performs one watchdog tick. It discovers the daemon, lists tabs, keeps a TabWatch per eligible
 * tab, and scans the tabs from a rotating cursor under a time budget, collecting stuck tabs as
 * candidates. Candidates then pass a capacity gate that may throttle sends and a connectivity gate
 * that suppresses all sends while offline. At most one candidate, picked round-robin by rr, gets
 * its nudge. Memory between ticks lives in the caller's BrainState, so the order of updates here
 * decides what later ticks skip.
 */
#include "cli/brain/tick.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "cli/brain/texts.h"
#include "cli/brain_tuning.h"
#include "cli/client_api.h"
#include "cli/client_io.h"
#include "cli/columns.h"
#include "lib/debug_quote.h"
#include "model/tabs_response.h"

namespace quorvane::cli::brain {

namespace {

using std::chrono::seconds;

constexpr std::string_view kClaudeKind = "claude";
constexpr std::string_view kTabsPath = "/tabs";
constexpr std::string_view kOutputSuffix = "/output";
constexpr std::string_view kInputSuffix = "/input";

template <class... A>
std::string fmt_text(std::string_view format, A&&... args) {
  return fmt::format(fmt::runtime(format), std::forward<A>(args)...);
}

// Whole seconds from `from` to `to` (0 when `to` is earlier).
std::int64_t whole_secs(Instant from, Instant to) {
  // Equal or reversed instants give 0, never a negative count.
  if (to <= from) return 0;
  return std::chrono::duration_cast<seconds>(to - from).count();
}

bool eligible(const model::TabInfo& t) {
  return !t.id.empty() && t.agent_kind && *t.agent_kind == kClaudeKind && t.agent_session_id &&
         !t.agent_session_id->empty();
}

// 60 s doubling per repeat, at most 900 s.
seconds backoff_for(std::uint32_t repeat) {
  // repeat 1 gives 60 s, 2 gives 120, 4 gives 480, and 5 gives 960, capped to 900. Repeat 0 is
  // treated like 1, and capping the doublings keeps the shift small for huge repeat counts.
  const std::uint32_t doublings = std::min(repeat == 0 ? 0u : repeat - 1, kBackoffMaxDoublings);
  return seconds(std::min<std::uint64_t>(kBackoffMinSecs << doublings, kBackoffMaxSecs));
}

// For one tab: refresh its tail and watch; a candidate when stuck.
// Returns false when the output could not be fetched.
bool scan_tab(const model::TabInfo& tab, TabWatch& w, Instant tick_start, DaemonClient& client,
              std::vector<NudgeCandidate>& candidates) {
  // The GET is skipped only when both crcs are known and equal and a tail is stored; a missing crc
  // on either side forces a fetch.
  const bool reuse = tab.output_crc && w.crc && *tab.output_crc == *w.crc && !w.tail.empty();
  if (!reuse) {
    Fetched f = client.get(tab_id_path(tab.id) + std::string(kOutputSuffix));
    if (!f.body) {
      const std::string_view form = f.failure.reading ? kReadOutput : kGetOutput;
      write_err(fmt_text(kTabLine, fmt_text(form, tab.id, f.failure.message)));
      return false;
    }
    w.tail = std::string(screen_tail(*f.body));
    // The tail and crc are stored only after a successful fetch; a failed fetch leaves the
    // previous ones in place.
    w.crc = tab.output_crc;
  }
  const std::uint64_t h = screen_hash(w.tail);
  // changed_at moves only when the hash changes, so it marks when the screen last moved.
  if (h != w.hash) {
    w.hash = h;
    w.changed_at = tick_start;
  }
  const BrainSignature* row = match_brain_signature(w.tail);
  const bool agent_error = tab.agent_state && *tab.agent_state == kAgentErrorState;
  if (row == nullptr && !agent_error) {
    // A clean screen resets the repeat count and backoff, so the next error starts again at
    // kBackoffMinSecs.
    w.repeat = 0;
    w.backoff_until.reset();
    w.last_sig.reset();
    return true;
  }
  // For example, a screen last changed 19 s ago is skipped, while one changed 20 s ago goes on.
  if (whole_secs(w.changed_at, tick_start) < static_cast<std::int64_t>(kFrozenSecs)) return true;
  // This exact screen was already nudged; the tab waits until its output changes.
  if (w.nudged_hash && *w.nudged_hash == h) return true;
  NudgeCandidate c{tab.id, tab.name, row, h};
  // Backoff blocks only a repeat of the same signature id; a different id passes at once.
  if (w.last_sig && *w.last_sig == c.signature_id() && w.backoff_until && tick_start < *w.backoff_until)
    return true;
  candidates.push_back(std::move(c));
  return true;
}

// Enters, extends or leaves capped mode; true when this tick is
// capped.
bool update_capacity(BrainState& s, const std::vector<NudgeCandidate>& candidates, Instant tick_start) {
  const auto on_capacity = static_cast<std::uint64_t>(std::count_if(
      candidates.begin(), candidates.end(), [](const auto& c) { return is_capacity_signature(c.signature_id()); }));
  // More than the threshold, so with 5 this takes 6 or more capacity candidates.
  if (on_capacity > kCapacityStuckThreshold) {
    s.capacity_until = tick_start + seconds(kCapacityWindowSecs);
    if (!s.announced) {
      s.announced = true;
      write_out(fmt_text(kCapped, on_capacity, kCapacitySendEverySecs));
    }
    return true;
  }
  // Capped mode lasts until kCapacityWindowSecs after the last tick that went over the threshold.
  if (s.capacity_until && tick_start < *s.capacity_until) return true;
  s.capacity_until.reset();
  if (s.announced) {
    s.announced = false;
    write_out(kRecovered);
  }
  return false;
}

// The stored result while it is fresh, else a new probe.
bool connectivity(BrainState& s, BrainServices& services) {
  const Instant now = services.now();
  // A probe result younger than kProbeReuseSecs is reused, whether it was online or offline.
  if (s.last_probe && whole_secs(*s.last_probe, now) < static_cast<std::int64_t>(kProbeReuseSecs)) return s.online;
  s.online = services.probe_online();
  s.last_probe = now;
  return s.online;
}

}  // namespace

std::string brain_post_input(std::string_view tab_id, std::string_view failure) {
  return fmt_text(kPostInput, tab_id, failure);
}

lib::Status brain_tick(BrainState& s, BrainServices& services) {
  auto api = services.discover();
  if (!api) return api.error();
  std::unique_ptr<DaemonClient> client = services.client(*api);

  Fetched listed = client->get(kTabsPath);
  if (!listed.body) {
    const std::string_view form = listed.failure.reading ? kParseTabs : kGetTabs;
    return lib::Error(fmt_text(form, listed.failure.message));
  }
  auto reply = model::tabs_response_from_json(*listed.body);
  if (!reply) return lib::Error(fmt_text(kParseTabs, reply.error().message));

  std::vector<const model::TabInfo*> tabs;
  for (const auto& t : reply->tabs)
    if (eligible(t)) tabs.push_back(&t);
  // Drops the watches of tabs missing from this listing or no longer eligible.
  std::erase_if(s.watches, [&](const auto& entry) {
    return std::none_of(tabs.begin(), tabs.end(), [&](const auto* t) { return t->id == entry.first; });
  });

  std::vector<NudgeCandidate> candidates;
  const Instant tick_start = services.now();
  if (!tabs.empty()) {
    const std::size_t n = tabs.size();
    // Resumes where the last scan stopped; for example, 10 tabs with cursor 23 start at index 3.
    const std::size_t start = static_cast<std::size_t>(s.cursor % n);
    std::uint64_t scanned = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const model::TabInfo& tab = *tabs[(start + i) % n];
      auto [it, fresh] = s.watches.try_emplace(tab.id);
      // A new watch counts as just changed, so a tab must stay frozen for kFrozenSecs after first
      // being seen.
      if (fresh) it->second.changed_at = tick_start;
      ++scanned;
      if (!scan_tab(tab, it->second, tick_start, *client, candidates)) continue;
      // Once kTickBudgetSecs have passed since tick start, the scan stops; scanned already
      // includes the tab just finished.
      if (whole_secs(tick_start, services.now()) >= static_cast<std::int64_t>(kTickBudgetSecs)) break;
    }
    s.cursor += scanned;  // wraps
  }

  // Runs even when there are no candidates, so an expired capped window is cleared and the
  // recovered line printed.
  const bool capped = update_capacity(s, candidates, tick_start);
  if (candidates.empty()) return lib::Status::Ok();

  // While offline, nothing is sent and no watch is touched, so the same candidates come back on a
  // later tick.
  if (!connectivity(s, services)) {
    write_out(fmt_text(kSuppressed, candidates.size()));
    return lib::Status::Ok();
  }

  if (capped) {
    // In capped mode, at most one send per kCapacitySendEverySecs; the send time is recorded
    // before the POST, so a failed POST also counts.
    if (s.last_capacity_send &&
        whole_secs(*s.last_capacity_send, tick_start) < static_cast<std::int64_t>(kCapacitySendEverySecs))
      return lib::Status::Ok();
    s.last_capacity_send = tick_start;
  }

  // For example, 3 candidates with rr 7 picks index 1.
  const NudgeCandidate& chosen = candidates[static_cast<std::size_t>(s.rr % candidates.size())];
  s.rr += 1;
  const std::string sig(chosen.signature_id());
  // The watch is marked before the POST, so a failed POST still counts as a nudge for this screen
  // and starts its backoff.
  TabWatch& w = s.watches[chosen.tab_id];
  w.nudged_hash = chosen.hash;
  const bool same = w.last_sig && *w.last_sig == sig;
  // The increment saturates at UINT32_MAX.
  w.repeat = same ? (w.repeat == UINT32_MAX ? w.repeat : w.repeat + 1) : 1;
  w.last_sig = sig;
  w.backoff_until = tick_start + backoff_for(w.repeat);

  const std::string path = tab_id_path(chosen.tab_id) + std::string(kInputSuffix);
  // The failure goes back to guarded_tick, which prints it on stderr.
  if (auto sent = client->post_bytes(path, chosen.nudge()); !sent)
    return lib::Error(brain_post_input(chosen.tab_id, sent.error().message));

  // Left-aligned in kNameWidth characters as shown, control characters
  // escaped; a longer name is kept whole.
  const std::string name = pad_chars(lib::escape_controls(chosen.tab_name), kNameWidth);
  const std::string nudge = lib::debug_quote(chosen.nudge());
  if (candidates.size() > 1)
    write_out(fmt_text(kSentDeferred, name, sig, nudge, candidates.size() - 1));
  else
    write_out(fmt_text(kSent, name, sig, nudge));
  return lib::Status::Ok();
}

}  // namespace quorvane::cli::brain
