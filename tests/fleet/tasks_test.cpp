/*
 * Checks fold_tasks, which groups board notes by task id into Task records, and the functions that
 * read those records: task_state, is_takeable, rank_open_tasks and format_task_line. Announce,
 * bid, award and done notes each fold by their own rule, mostly the newest by timestamp, with ties
 * broken by board position or id, while last_ts tracks the latest note of any kind. The note
 * builders fill default ids from the task, agent and time so that cases stay short.
 */
#include <gtest/gtest.h>

#include "fleet/tasks.h"

namespace quorvane::fleet {

// Lets test failures print a bid as agent:cost.
void PrintTo(const TaskBid& b, std::ostream* os) { *os << b.agent << ":" << b.cost; }

namespace {

using model::Note;
using model::NoteKind;

Note mk(NoteKind kind, std::string task, std::uint64_t ts, std::string id, std::optional<std::string> from = {},
        std::string msg = "") {
  Note n;
  n.kind = kind;
  n.task = std::move(task);
  n.ts = ts;
  n.id = std::move(id);
  n.from = std::move(from);
  n.msg = std::move(msg);
  return n;
}
// Every announce comes from boss on host h-1, with the title carried in msg.
Note announce(std::string task, std::uint64_t ts, std::string title, std::string id = "") {
  if (id.empty()) id = "a-" + task + "-" + std::to_string(ts);
  Note n = mk(NoteKind::kAnnounce, std::move(task), ts, std::move(id), "boss", std::move(title));
  n.origin = "h-1";
  return n;
}
Note bid(std::string task, std::uint64_t ts, std::string agent, std::optional<std::int64_t> cost,
         std::string id = "") {
  if (id.empty()) id = "b-" + agent + "-" + std::to_string(ts);
  Note n = mk(NoteKind::kBid, std::move(task), ts, std::move(id), std::move(agent));
  n.cost = cost;
  return n;
}
Note award(std::string task, std::uint64_t ts, std::optional<std::string> to, std::string id) {
  Note n = mk(NoteKind::kAward, std::move(task), ts, std::move(id));
  n.to = std::move(to);
  return n;
}
// A done note carries the result text in msg; ok may be absent.
Note done(std::string task, std::uint64_t ts, std::optional<bool> ok, std::string msg, std::string id) {
  Note n = mk(NoteKind::kDone, std::move(task), ts, std::move(id), std::nullopt, std::move(msg));
  n.ok = ok;
  return n;
}

// Each case folds notes for one task, so a second task in the output fails the count check before
// at() is used.
Task only(const std::vector<Task>& tasks) {
  EXPECT_EQ(tasks.size(), 1u);
  return tasks.at(0);
}

TEST(FoldTasks, SkipsPlainNotesAndEmptyTasks) {
  // A note counts only with a kind other than plain and a non-empty task: a plain note, an empty
  // task name and a missing task all yield no Task.
  Note plain = mk(NoteKind::kNote, "t", 1, "n");
  Note empty_task = mk(NoteKind::kBid, "", 1, "e", "al");
  Note no_task = mk(NoteKind::kDone, "", 1, "d");
  no_task.task.reset();
  EXPECT_TRUE(fold_tasks({plain, empty_task, no_task}).empty());
}

TEST(FoldTasks, Rules) {
  struct Case {
    const char* name;
    std::vector<Note> notes;
    std::string title;
    std::string state;
    std::vector<TaskBid> bids;
    std::optional<std::string> awarded_to;
    std::uint64_t last_ts;
  };
  // Announces at 9 and 4 keep the title from ts 4; at an equal ts of 4 the first on the board
  // wins, though its id z is greater; a ts of 0 loses to any later announce. Each agent keeps its
  // newest bid, and at an equal ts of 100 the id b2 beats b1, so cost 1 stays. Bids sort by cost,
  // then agent, with a missing cost counting as 0.
  const std::vector<Case> cases = {
      {"earliest announce wins whatever the order",
       {announce("t", 9, "late"), announce("t", 4, "early")}, "early", "open", {}, std::nullopt, 9},
      {"equal ts: first on the board wins",
       {announce("t", 4, "first", "z"), announce("t", 4, "second", "a")}, "first", "open", {}, std::nullopt, 4},
      {"announce at ts 0 is replaced by any later one",
       {announce("t", 0, "zero"), announce("t", 8, "eight")}, "eight", "open", {}, std::nullopt, 8},
      {"newest bid per agent, in any board order",
       {bid("t", 2, "al", 3), bid("t", 1, "al", 5)}, "", "bidding", {{"al", 3}}, std::nullopt, 2},
      {"bids ordered by cost then agent; no cost bids 0",
       {bid("t", 1, "bob", 3), bid("t", 1, "alice", 3), bid("t", 1, "carol", -1), bid("t", 1, "dan", std::nullopt)},
       "", "bidding", {{"carol", -1}, {"dan", 0}, {"alice", 3}, {"bob", 3}}, std::nullopt, 1},
      {"a bid without from only counts as activity",
       {mk(NoteKind::kBid, "t", 50, "x")}, "", "open", {}, std::nullopt, 50},
      {"an outdated bid still raises last_ts",
       {bid("t", 100, "al", 1, "b2"), bid("t", 100, "al", 9, "b1")}, "", "bidding", {{"al", 1}}, std::nullopt, 100},
      {"equal award ts: the greater id wins",
       {award("t", 5, "bob", "b"), award("t", 5, "al", "a")}, "", "awarded", {}, "bob", 5},
      {"a newer award without to clears the award",
       {bid("t", 1, "al", 2), award("t", 2, "al", "w1"), award("t", 3, std::nullopt, "w2")}, "", "bidding",
       {{"al", 2}}, std::nullopt, 3},
      {"a bid after the award still counts",
       {award("t", 2, "al", "w"), bid("t", 3, "bo", 1)}, "", "awarded", {{"bo", 1}}, "al", 3},
  };
  // State comes from the folded fields: no bids gives open, bids give bidding, an award gives
  // awarded even with later bids, and a cleared award falls back to bidding.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Task t = only(fold_tasks(c.notes));
    EXPECT_EQ(t.title, c.title);
    EXPECT_EQ(task_state(t), c.state);
    EXPECT_EQ(t.bids, c.bids);
    EXPECT_EQ(t.awarded_to, c.awarded_to);
    EXPECT_EQ(t.last_ts, c.last_ts);
  }
}

TEST(FoldTasks, DoneRules) {
  // The done note with the greatest ts decides whatever its board position: ok false gives failed,
  // and a missing ok counts as done.
  EXPECT_EQ(task_state(only(fold_tasks({done("t", 1, false, "", "a"), done("t", 2, true, "", "b")}))), "done");
  EXPECT_EQ(task_state(only(fold_tasks({done("t", 2, true, "", "b"), done("t", 1, false, "", "a")}))), "done");
  EXPECT_EQ(task_state(only(fold_tasks({done("t", 1, true, "", "a"), done("t", 2, false, "", "b")}))), "failed");
  EXPECT_EQ(task_state(only(fold_tasks({done("t", 1, std::nullopt, "", "a")}))), "done");
  // The outcome keeps the done note's msg as its result, and a finished task is not takeable.
  const Task t = only(fold_tasks({announce("t", 1, "x"), done("t", 3, false, "tests red", "d")}));
  ASSERT_TRUE(t.outcome);
  EXPECT_EQ(t.outcome->result, "tests red");
  EXPECT_FALSE(is_takeable(t));
}

TEST(FoldTasks, OrderAnnounceTimeThenIdUnannouncedFirst) {
  // Tasks y and z have no announce and come first, ordered by id; the rest follow by announce
  // time, with a and b sharing ts 5 and sorted by id.
  const auto tasks = fold_tasks({announce("b", 5, "B"), announce("a", 5, "A"), bid("z", 1, "al", 1),
                                 announce("c", 2, "C"), done("y", 9, true, "", "d")});
  std::vector<std::string> ids;
  for (const auto& t : tasks) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"y", "z", "c", "a", "b"}));
  EXPECT_EQ(tasks[2].origin, "h-1");
  EXPECT_EQ(tasks[2].announcer, "boss");
  EXPECT_EQ(tasks[2].announced_ts, 2u);
}

TEST(TakeRank, KeyExampleAndOrders) {
  // Pins the key for one input pair so that any change to it shows up; the key depends on both the
  // task id and the agent.
  EXPECT_EQ(take_rank_key("abc", "abc"), 0x21a2d9253a732576ULL);
  std::vector<Note> notes;
  for (int i = 0; i < 20; ++i) notes.push_back(announce("t" + std::to_string(i), 1 + i, "x"));
  // The awarded t3 and the done t4 drop out, leaving 18 of the 20 tasks.
  notes.push_back(award("t3", 50, "al", "w"));
  notes.push_back(done("t4", 50, true, "", "d"));
  const auto tasks = fold_tasks(notes);
  const auto a = rank_open_tasks(tasks, "alice");
  const auto b = rank_open_tasks(tasks, "bob");
  ASSERT_EQ(a.size(), 18u);
  ASSERT_EQ(b.size(), 18u);
  for (const Task* t : a) EXPECT_TRUE(t->id != "t3" && t->id != "t4");
  for (std::size_t i = 1; i < a.size(); ++i) {
    // Each agent's list is ascending by that agent's own key, so two agents get different orders
    // over the same open tasks.
    EXPECT_LE(take_rank_key(a[i - 1]->id, "alice"), take_rank_key(a[i]->id, "alice"));
  }
  std::vector<std::string> ia, ib;
  for (const Task* t : a) ia.push_back(t->id);
  for (const Task* t : b) ib.push_back(t->id);
  EXPECT_NE(ia, ib);
  // Ranking again gives the same pointers, so the order is stable across calls on the same tasks.
  EXPECT_EQ(rank_open_tasks(tasks, "alice"), a);
}

TEST(TaskLine, WorkedExamples) {
  // Layout: the id in brackets, the state padded to 8 and the agent padded to 16, each followed by
  // a space, then a bid count when there are bids, the title, and a dash and the result when the
  // outcome has one. For a bidding task the agent column shows the first bid in cost order, here
  // alice at 1.
  const Task t1 = only(fold_tasks({announce("t1", 2, "Fix the build"), bid("t1", 3, "alice", 1), bid("t1", 3, "bob", 2)}));
  EXPECT_EQ(format_task_line(t1), "[t1] bidding  alice            \u00b7 2 bid(s) Fix the build");
  const Task x = only(fold_tasks({announce("x", 1, "Write docs")}));
  EXPECT_EQ(format_task_line(x), "[x] open     -                Write docs");
  const Task b7 = only(fold_tasks({announce("build-7", 1, "Ship it"), award("build-7", 2, "bob", "w"),
                                    done("build-7", 3, false, "tests red", "d")}));
  EXPECT_EQ(format_task_line(b7), "[build-7] failed   bob              Ship it \u2014 tests red");
  const Task untitled = only(fold_tasks({done("u", 3, true, "", "d")}));
  // With no title and no result the line ends right after the padded agent column.
  EXPECT_EQ(format_task_line(untitled), "[u] done     -                ");
  // Widths count characters, and a long name is written whole.
  const Task wide = only(fold_tasks({award("w", 1, "\xc3\xa9\xc3\xa9", "a")}));
  // The name is two characters of two bytes each, so 15 spaces follow it, padding two characters
  // to 16 plus the separator.
  EXPECT_EQ(format_task_line(wide), "[w] awarded  \xc3\xa9\xc3\xa9               ");
  const Task lng = only(fold_tasks({award("w", 1, "a-very-long-agent-name", "a")}));
  // A 22-character name overflows the 16-wide column and is followed only by the one separating
  // space.
  EXPECT_EQ(format_task_line(lng), "[w] awarded  a-very-long-agent-name ");
}

}  // namespace
}  // namespace quorvane::fleet
