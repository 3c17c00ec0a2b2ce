/*
 * Folds board notes into Task records, then ranks and formats them. fold_tasks walks the notes
 * once and creates a Task for each non-empty task id. Alongside, it keeps stamp maps for bids,
 * awards and dones, so a later note of those kinds replaces an earlier one only when its (ts, id)
 * pair is newer, whatever its board position. Tasks then get their bids sorted and are ordered by
 * announce time. task_state, is_takeable, rank_open_tasks and format_task_line only read the
 * folded records, and nothing depends on a clock, so the results are deterministic.
 */
#include "fleet/tasks.h"

#include <algorithm>
#include <map>
#include <utility>

#include "fleet/fnv.h"
#include "lib/debug_quote.h"
#include "lib/text.h"

namespace quorvane::fleet {

namespace {

// (ts, note id); compared by ts, then the ids as bytes.
struct Stamp {
  std::uint64_t ts = 0;
  std::string id;

  bool newer_than(const Stamp& o) const {
    if (ts != o.ts) return ts > o.ts;
    // When the pairs are equal, neither is newer, so a duplicate of the note in force changes
    // nothing.
    return id > o.id;
  }
};

// Whether `note` replaces the stamp in force under `key` (and records it).
template <class Map, class Key>
bool take_if_newer(Map& in_force, const Key& key, const model::Note& note) {
  // For example, with (5, "a") in force, (5, "b") replaces it, (5, "a") does not, and any note
  // with ts 4 never does.
  Stamp s{note.ts, note.id};
  auto it = in_force.find(key);
  if (it != in_force.end()) {
    if (!s.newer_than(it->second)) return false;
    it->second = std::move(s);
    return true;
  }
  in_force.emplace(key, std::move(s));
  return true;
}

// Each xor-shift and each multiply by an odd constant can be undone, so distinct inputs give
// distinct outputs, spread across the whole 64-bit range.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

void pad_right(std::string& out, std::string_view text, std::size_t width) {
  out.append(text);
  // Width is counted in characters, not bytes, and text at or over the width is appended without
  // truncation.
  const std::size_t n = lib::count_chars(text);
  if (n < width) out.append(width - n, ' ');
}

}  // namespace

std::vector<Task> fold_tasks(const std::vector<model::Note>& notes) {
  std::map<std::string, Task, std::less<>> tasks;
  std::map<std::string, Stamp, std::less<>> awards;
  std::map<std::string, Stamp, std::less<>> dones;
  std::map<std::pair<std::string, std::string>, Stamp> bids;
  for (const model::Note& note : notes) {
    // Plain notes and notes without a task are skipped before the task is created, so they never
    // touch last_ts.
    if (note.kind == model::NoteKind::kNote || !note.task || note.task->empty()) continue;
    const std::string& tid = *note.task;
    auto it = tasks.find(tid);
    if (it == tasks.end()) {
      Task t;
      t.id = tid;
      it = tasks.emplace(tid, std::move(t)).first;
    }
    Task& task = it->second;
    // last_ts counts every folded note, including bids, awards and dones that lose to newer ones.
    task.last_ts = std::max(task.last_ts, note.ts);
    switch (note.kind) {
      case model::NoteKind::kAnnounce:
        // Because 0 means no announce, an announce at ts 0 is replaced by any later one. The
        // strict < keeps the first of two announces with the same ts.
        if (task.announced_ts == 0 || note.ts < task.announced_ts) {
          task.title = note.msg;
          task.announcer = note.from;
          task.origin = note.origin;
          task.announced_ts = note.ts;
        }
        break;
      case model::NoteKind::kBid: {
        // A bid without from is dropped, though it has already created the task and moved last_ts.
        if (!note.from) break;
        if (!take_if_newer(bids, std::make_pair(tid, *note.from), note)) break;
        // Drops the agent's earlier bid, so each agent keeps one entry.
        std::erase_if(task.bids, [&](const TaskBid& b) { return b.agent == *note.from; });
        task.bids.push_back(TaskBid{*note.from, note.cost.value_or(0)});
        break;
      }
      case model::NoteKind::kAward:
        // A newer award without `to` clears awarded_to.
        if (take_if_newer(awards, tid, note)) task.awarded_to = note.to;
        break;
      case model::NoteKind::kDone:
        // A done note without ok counts as a success.
        if (take_if_newer(dones, tid, note)) task.outcome = TaskOutcome{note.ok.value_or(true), note.msg};
        break;
      case model::NoteKind::kNote:
        break;
    }
  }
  std::vector<Task> out;
  out.reserve(tasks.size());
  for (auto& [id, task] : tasks) {
    // The cheapest bid ends up at the front, and format_task_line shows that bidder.
    std::sort(task.bids.begin(), task.bids.end(), [](const TaskBid& a, const TaskBid& b) {
      if (a.cost != b.cost) return a.cost < b.cost;
      return a.agent < b.agent;
    });
    out.push_back(std::move(task));
  }
  // The map gave id order; a stable sort by announce time keeps it for ties.
  std::stable_sort(out.begin(), out.end(),
                   [](const Task& a, const Task& b) { return a.announced_ts < b.announced_ts; });
  return out;
}

std::string_view task_state(const Task& task) {
  // An outcome outranks an award, and an award outranks bids.
  if (task.outcome) return task.outcome->ok ? kStateDone : kStateFailed;
  if (task.awarded_to) return kStateAwarded;
  if (!task.bids.empty()) return kStateBidding;
  return kStateOpen;
}

bool is_takeable(const Task& task) { return !task.awarded_to && !task.outcome; }

std::uint64_t take_rank_key(std::string_view task_id, std::string_view agent) {
  // The agent's hash is mixed before the xor, so the task and agent roles are not symmetric. Each
  // agent gets its own order over the same tasks, which spreads agents across different tasks.
  return mix(fnv1a64(task_id) ^ mix(fnv1a64(agent)));
}

std::vector<const Task*> rank_open_tasks(const std::vector<Task>& tasks, std::string_view agent) {
  std::vector<std::pair<std::uint64_t, const Task*>> keyed;
  for (const Task& t : tasks) {
    if (is_takeable(t)) keyed.emplace_back(take_rank_key(t.id, agent), &t);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    // Equal keys fall back to id order, which keeps the order deterministic.
    return a.second->id < b.second->id;
  });
  std::vector<const Task*> out;
  out.reserve(keyed.size());
  // The pointers point into `tasks` and stay valid only while that vector is left unchanged.
  for (const auto& k : keyed) out.push_back(k.second);
  return out;
}

std::string format_task_line(const Task& task) {
  std::string line = "[";
  line += lib::escape_controls(task.id);
  line += "] ";
  pad_right(line, task_state(task), 8);
  line += ' ';
  std::string_view who = "-";
  if (task.awarded_to) {
    who = *task.awarded_to;
  } else if (!task.bids.empty()) {
    who = task.bids.front().agent;
  }
  // Escaping happens before padding, so the width counts the escaped text.
  pad_right(line, lib::escape_controls(who), 16);
  if (!task.bids.empty()) {
    line += " \u00b7 ";
    line += std::to_string(task.bids.size());
    line += " bid(s)";
  }
  line += ' ';
  line += lib::escape_controls(task.title);
  if (task.outcome && !task.outcome->result.empty()) {
    line += " \u2014 ";
    line += lib::escape_controls(task.outcome->result);
  }
  return line;
}

}  // namespace quorvane::fleet
