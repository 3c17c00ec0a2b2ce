#include "schedule/schedule.h"

#include <map>
#include <string>
#include <vector>

#include "schedule/zone.h"

namespace quorvane::schedule {
namespace {

struct CacheEntry {
  std::string rule;
  std::string tz;
  std::optional<UtcChange> next_change;
  bool open = false;
};

// Both stores belong to their thread and live as long as it does.
thread_local std::vector<CacheEntry> t_cache;
thread_local std::map<std::string, std::shared_ptr<const OpeningHours>, std::less<>> t_rules;

// Offset changes looked past before giving up on finding a next change.
constexpr int kMaxOffsetStretches = 1000;

std::chrono::sys_seconds whole_seconds(UtcInstant t) { return std::chrono::floor<std::chrono::seconds>(t); }

date::local_seconds local_at(std::chrono::sys_seconds t, std::chrono::seconds offset) {
  return date::local_seconds{(t + offset).time_since_epoch()};
}

}  // namespace

std::shared_ptr<const OpeningHours> parsed_rule(std::string_view rule) {
  if (const auto it = t_rules.find(rule); it != t_rules.end()) return it->second;
  lib::Result<OpeningHours> parsed = OpeningHours::parse(rule);
  if (!parsed.ok()) return nullptr;
  auto shared = std::make_shared<const OpeningHours>(std::move(parsed).value());
  t_rules.emplace(std::string(rule), shared);
  return shared;
}

bool schedule_is_open(const model::TabSchedule& schedule, UtcInstant now) {
  const std::shared_ptr<const OpeningHours> rule = parsed_rule(schedule.rule);
  if (!rule) return true;
  const date::local_seconds local = to_local(find_zone(schedule.tz), whole_seconds(now));
  return rule->state_at(local) == RuleState::open;
}

// The rule's changes are found in local wall time, one stretch of constant
// UTC offset at a time: a change inside the stretch maps back with its
// offset; otherwise, when the state differs right after the zone's offset
// changes, that instant is the change. So a local end time that occurs twice
// maps to the occurrence still ahead, one that the clocks skip maps to the
// moment they jump, and a state that differs in a repeated hour is not missed.
std::optional<UtcChange> schedule_next_change(const model::TabSchedule& schedule, UtcInstant now) {
  const std::shared_ptr<const OpeningHours> rule = parsed_rule(schedule.rule);
  if (!rule) return std::nullopt;
  const date::time_zone* zone = find_zone(schedule.tz);
  std::chrono::sys_seconds from = whole_seconds(now);
  OffsetSpan span = offset_span(zone, from);
  const RuleState current = rule->state_at(local_at(from, span.offset));
  for (int stretch = 0; stretch < kMaxOffsetStretches; ++stretch) {
    const date::local_seconds local_from = local_at(from, span.offset);
    const std::optional<date::local_seconds> change = rule->next_change(local_from);
    if (change) {
      const std::chrono::sys_seconds at{change->time_since_epoch() - span.offset};
      if (!span.end || at < *span.end) return at;
    }
    if (!span.end) return std::nullopt;
    from = *span.end;
    span = offset_span(zone, from);
    const date::local_seconds local_next = local_at(from, span.offset);
    // Constant from local_from on, and the clocks do not go back before it.
    if (!change && local_next >= local_from) return std::nullopt;
    if (rule->state_at(local_next) != current) return from;
  }
  return std::nullopt;
}

ScheduleState schedule_state_at(const model::TabSchedule& schedule, UtcInstant now) {
  // Changes are whole seconds, so comparing whole seconds is exact.
  const std::chrono::sys_seconds now_s = whole_seconds(now);
  CacheEntry* same = nullptr;
  for (CacheEntry& e : t_cache) {
    if (e.rule == schedule.rule && e.tz == schedule.tz) {
      same = &e;
      break;
    }
  }
  if (same != nullptr && (!same->next_change || now_s < *same->next_change)) {
    return ScheduleState{same->next_change, same->open};
  }

  ScheduleState state;
  state.open = schedule_is_open(schedule, now);
  state.next_change = schedule_next_change(schedule, now);

  if (same != nullptr) {
    same->next_change = state.next_change;
    same->open = state.open;
  } else {
    if (t_cache.size() >= kScheduleCacheCapacity) t_cache.clear();
    t_cache.push_back(CacheEntry{schedule.rule, schedule.tz, state.next_change, state.open});
  }
  return state;
}

ScheduleState schedule_state(const model::TabSchedule& schedule) {
  return schedule_state_at(schedule, std::chrono::system_clock::now());
}

std::size_t schedule_cache_size() { return t_cache.size(); }

}  // namespace quorvane::schedule
