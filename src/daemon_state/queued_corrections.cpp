/*
 * Keeps a running per-tab tally of queued correcting requests and of queued environment changes.
 * The tally grows incrementally as the batch being filled grows (note_queued) and shrinks as the
 * step takes batches (forget_taken). A refresh uses it to copy still-corrected settings from the
 * published snapshots into fresh ones. Routes use the folded environment changes to preview a map
 * without walking the queue.
 */
#include "daemon_state/queued_corrections.h"

#include <set>
#include <string_view>

namespace quorvane::daemon_state {
namespace {

// A tab without an id maps to the empty view, so all such tabs share one key.
std::string_view id_of(const TabSnapshot& s) { return s.id ? std::string_view(*s.id) : std::string_view(); }

// rotate_token_requests queues bare tab ids; every other correcting queue holds requests with a
// tab_id field.
std::string_view tab_of(const std::string& id) { return id; }
template <class R>
std::string_view tab_of(const R& r) {
  return r.tab_id;
}

// What one correcting kind keeps: the published value of its setting.
using Copy = void (*)(const TabSnapshot& published, TabSnapshot& fresh);

// Calls f(tag, index, copy) for each correcting kind.
template <class F>
void for_each_correcting(F&& f) {
  // The index selects both the noted slot and the count within each tab's array, so the indices
  // must run 0 to kCorrectingKinds-1 without repeats.
  f(QueueTag<&PendingRequests::lock_requests>{}, 0,
    Copy{[](const TabSnapshot& a, TabSnapshot& b) { b.locked = a.locked; }});
  f(QueueTag<&PendingRequests::schedule_requests>{}, 1,
    Copy{[](const TabSnapshot& a, TabSnapshot& b) { b.schedule = a.schedule; }});
  f(QueueTag<&PendingRequests::net_requests>{}, 2,
    Copy{[](const TabSnapshot& a, TabSnapshot& b) { b.net_disabled = a.net_disabled; }});
  f(QueueTag<&PendingRequests::net_allow_requests>{}, 3, Copy{[](const TabSnapshot& a, TabSnapshot& b) {
      b.net_disabled = a.net_disabled;
      b.net_allow_presets = a.net_allow_presets;
      b.net_allow_domains = a.net_allow_domains;
      b.net_allow_cidrs = a.net_allow_cidrs;
    }});
  f(QueueTag<&PendingRequests::rotate_token_requests>{}, 4, Copy{[](const TabSnapshot& a, TabSnapshot& b) {
      b.share_token_rw = a.share_token_rw;
      b.share_token_ro = a.share_token_ro;
    }});
  f(QueueTag<&PendingRequests::bg_color_requests>{}, 5,
    Copy{[](const TabSnapshot& a, TabSnapshot& b) { b.color = a.color; }});
  f(QueueTag<&PendingRequests::badge_requests>{}, 6,
    Copy{[](const TabSnapshot& a, TabSnapshot& b) { b.badge = a.badge; }});
  f(QueueTag<&PendingRequests::context_requests>{}, 7,
    Copy{[](const TabSnapshot& a, TabSnapshot& b) { b.context = a.context; }});
}

// The env queue's slot in noted comes right after the correcting kinds.
constexpr std::size_t kEnvNoted = kCorrectingKinds;

// Each variable a change names, once, with what the change leaves of it
// (removal comes second: a name both set and unset ends up absent).
template <class F>
void for_each_named(const QueuedEnvChange& c, F&& f) {
  // A set of views removes duplicate unset names; the views point into the change, which must
  // outlive the walk.
  const std::set<std::string_view> unset(c.unset.begin(), c.unset.end());
  for (const auto& [name, value] : c.set) {
    if (!unset.contains(name)) f(name, std::optional<std::string>(value));
  }
  for (const std::string_view name : unset) f(std::string(name), std::optional<std::string>());
}

void add_env_change(QueuedEnv& env, QueuedEnvChange c) {
  for_each_named(c, [&](const std::string& name, std::optional<std::string> value) {
    // operator[] creates the entry on first naming. naming counts the queued changes that name the
    // variable, so dropping a change knows when to forget it.
    QueuedEnv::Last& last = env.last[name];
    last.value = std::move(value);
    ++last.naming;
  });
  env.changes.push_back(std::move(c));
}

// The oldest change goes; a variable another change names keeps the last
// one's value, as the changes go oldest first.
void drop_oldest_env_change(QueuedEnv& env) {
  if (env.changes.empty()) return;
  for_each_named(env.changes.front(), [&](const std::string& name, const std::optional<std::string>&) {
    auto it = env.last.find(name);
    // Example: A sets X=1, then B unsets X, so last[X] is {none, 2}. Dropping A leaves {none, 1};
    // dropping B as well erases X.
    if (it != env.last.end() && --it->second.naming == 0) env.last.erase(it);
  });
  env.changes.pop_front();
}

}  // namespace

void note_queued(QueuedSummary& summary, const PendingRequests& filling) {
  for_each_correcting([&](auto tag, std::size_t k, Copy) {
    const auto& queue = filling.*decltype(tag)::member;
    // A queue emptied under the summary (at a stop) starts again.
    if (summary.noted[k] > queue.size()) summary.noted[k] = queue.size();
    for (std::size_t i = summary.noted[k]; i < queue.size(); ++i) {
      auto it = summary.corrections.find(tab_of(queue[i]));
      if (it == summary.corrections.end()) {
        it = summary.corrections.emplace(std::string(tab_of(queue[i])), std::array<std::uint32_t, kCorrectingKinds>{})
                 .first;
      }
      ++it->second[k];
    }
    // Remembered, so the next call counts only what is pushed after this one.
    summary.noted[k] = queue.size();
  });
  if (summary.noted[kEnvNoted] > filling.env_requests.size()) summary.noted[kEnvNoted] = filling.env_requests.size();
  for (std::size_t i = summary.noted[kEnvNoted]; i < filling.env_requests.size(); ++i) {
    const EnvRequest& r = filling.env_requests[i];
    // set and unset are copied because the requests stay in the batch for the step. operator[]
    // starts the map's entry on first use.
    add_env_change(summary.env[r.tab_id], QueuedEnvChange{r.set, r.unset});
  }
  summary.noted[kEnvNoted] = filling.env_requests.size();
}

// Zeroing every slot makes the next note_queued count the new batch from its start.
void reset_noted(QueuedSummary& summary) { summary.noted = {}; }

void forget_taken(QueuedSummary& summary, const PendingRequests& taken) {
  for_each_correcting([&](auto tag, std::size_t k, Copy) {
    for (const auto& r : taken.*decltype(tag)::member) {
      auto it = summary.corrections.find(tab_of(r));
      if (it == summary.corrections.end()) continue;
      // A count already at zero stays at zero rather than wrapping the unsigned value.
      if (it->second[k] > 0) --it->second[k];
      bool none = true;
      // The tab leaves the map once all its counts are zero, so the map holds only tabs with
      // something counted.
      for (const std::uint32_t n : it->second) none = none && n == 0;
      if (none) summary.corrections.erase(it);
    }
  });
  // A map's changes are taken in the order they were queued.
  for (const EnvRequest& r : taken.env_requests) {
    auto it = summary.env.find(r.tab_id);
    if (it == summary.env.end()) continue;
    drop_oldest_env_change(it->second);
    // An environment map with no queued change left is dropped together with its folded values.
    if (it->second.changes.empty()) summary.env.erase(it);
  }
}

void keep_queued_corrections(const std::vector<TabSnapshot>& published, std::vector<TabSnapshot>& fresh,
                             const QueuedSummary& queued) {
  // With nothing to keep, fresh stays as it was built.
  if (queued.corrections.empty()) return;
  // The published tab of each id, looked up once.
  std::map<std::string_view, const TabSnapshot*> before;
  // emplace keeps the first snapshot seen for a repeated id.
  for (const TabSnapshot& s : published) before.emplace(id_of(s), &s);
  for (TabSnapshot& s : fresh) {
    const auto counts = queued.corrections.find(id_of(s));
    if (counts == queued.corrections.end()) continue;
    const auto from = before.find(id_of(s));
    // A tab absent from the published list has no published value to keep.
    if (from == before.end()) continue;
    for_each_correcting([&](auto, std::size_t k, Copy copy) {
      // Only the kinds with a queued request are copied; the other settings keep their fresh
      // values.
      if (counts->second[k] > 0) copy(*from->second, s);
    });
  }
}

void apply_queued_env(const QueuedSummary& summary, const std::optional<std::string>& tab_id,
                      std::map<std::string, std::string>& vars) {
  // A nullopt tab id finds the global map's entry.
  const auto it = summary.env.find(tab_id);
  if (it == summary.env.end()) return;
  for (const auto& [name, last] : it->second.last) {
    if (last.value) {
      vars.insert_or_assign(name, *last.value);
    } else {
      vars.erase(name);
    }
  }
}

}  // namespace quorvane::daemon_state
