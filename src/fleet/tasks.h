// The task market folded out of the board: announce, bid, award and done
// notes name their task in `task`; every reader folds the whole board into
// Task records with fold_tasks. Pure computation, no I/O, no clock: two
// readers of the same board get the same list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/note.h"

namespace quorvane::fleet {

struct TaskBid {
  std::string agent;
  std::int64_t cost = 0;  // lower is better; a bid without a cost bids 0

  bool operator==(const TaskBid&) const = default;
};

struct TaskOutcome {
  bool ok = true;
  std::string result;  // the done note's msg, possibly empty

  bool operator==(const TaskOutcome&) const = default;
};

struct Task {
  std::string id;     // the notes' `task`, byte for byte
  std::string title;  // msg of the announce in force; empty without one
  std::optional<std::string> announcer;
  std::optional<std::string> origin;  // the host the announce was first written on
  std::uint64_t announced_ts = 0;     // 0: no announce taken
  std::uint64_t last_ts = 0;          // newest ts of any folded note
  std::vector<TaskBid> bids;          // one per agent, by cost then agent
  std::optional<std::string> awarded_to;
  std::optional<TaskOutcome> outcome;

  bool operator==(const Task&) const = default;
};

inline constexpr std::string_view kStateOpen = "open";
inline constexpr std::string_view kStateBidding = "bidding";
inline constexpr std::string_view kStateAwarded = "awarded";
inline constexpr std::string_view kStateDone = "done";
inline constexpr std::string_view kStateFailed = "failed";

// Notes in board order -> tasks ordered by announced_ts, then id. The
// earliest announce wins (ts 0 meaning none, equal ts: first on the board);
// the newest bid per agent, the newest award and the newest done win, newer
// meaning a greater (ts, note id) pair.
std::vector<Task> fold_tasks(const std::vector<model::Note>& notes);

// "done"/"failed" with an outcome, else "awarded", else "bidding" with bids,
// else "open".
std::string_view task_state(const Task& task);

// No award in force and no outcome.
bool is_takeable(const Task& task);

// mix(fnv1a64(task id) ^ mix(fnv1a64(agent))), mix the splitmix64 finaliser.
std::uint64_t take_rank_key(std::string_view task_id, std::string_view agent);

// The takeable tasks, best first for this agent: by take_rank_key, then id.
std::vector<const Task*> rank_open_tasks(const std::vector<Task>& tasks, std::string_view agent);

// "[id] " + state padded to 8 + " " + who padded to 16 + " · N bid(s)" when
// bid on + " " + title + " — result" when finished with a result. Widths
// count Unicode scalar values. Board texts may come from other hosts: their
// control characters are escaped.
std::string format_task_line(const Task& task);

}  // namespace quorvane::fleet
