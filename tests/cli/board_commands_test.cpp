/*
 * Tests the board commands against a blackboard file redirected into a temporary directory:
 * posting a note, listing notes with filters and escaping, and pruning finished tasks and old
 * notes. The parsing and listing cases check exit codes and exact outputs, including what reaches
 * the board file. The prune tests cover selection and cutoff arithmetic directly, then the whole
 * command, including a dry run that leaves the file untouched and a failed rewrite that keeps the
 * old board.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "../lib/lib_test_support.h"
#include "capture.h"
#include "cli/board_notes.h"
#include "cli/client_handlers.h"
#include "cli/cmd_prune.h"
#include "fleet/board.h"

namespace quorvane::cli {
namespace {

using model::Note;
using model::NoteKind;
using testing::capture;

class BoardCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    board_ = dir_.path() / "quorvane" / "blackboard.jsonl";
    fleet::set_blackboard_path_override(board_);
  }
  void TearDown() override { fleet::set_blackboard_path_override(std::nullopt); }

  // Creates the board's directory first and writes raw bytes, so tests can store malformed or torn
  // lines.
  void write_board(const std::string& text) {
    std::filesystem::create_directories(board_.parent_path());
    std::ofstream(board_, std::ios::binary) << text;
  }
  std::string board_text() const {
    std::ifstream f(board_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  testing::Captured run(int (*body)(Args), std::vector<std::string> words) {
    return capture([&] { return body(words); });
  }

  lib::testing::TempDir dir_;
  std::filesystem::path board_;
};

TEST_F(BoardCommands, NoteParsing) {
  struct Case {
    std::vector<std::string> words;
    int code;
    std::optional<std::string> msg, topic, from;
  };
  // The message is the first word that is not an option, later words are ignored, and '--' makes
  // the next word the message. An option value is taken as given even when it looks like an
  // option, and a repeated --from keeps the last. A trailing --from with no value leaves no
  // sender. An unknown option becomes the message; with no message the usage text prints, the exit
  // is 2, and no board is created.
  const std::vector<Case> cases = {
      {{"hello"}, 0, "hello", std::nullopt, std::nullopt},
      {{"--topic", "build", "--from", "alice", "done", "extra"}, 0, "done", "build", "alice"},
      {{"hi", "--from"}, 0, "hi", std::nullopt, std::nullopt},
      {{"--from", "a", "hi", "--from"}, 0, "hi", std::nullopt, std::nullopt},
      {{"--from", "a", "--from", "b", "hi"}, 0, "hi", std::nullopt, "b"},
      {{"--from", "--topic", "hi"}, 0, "hi", std::nullopt, "--topic"},
      {{""}, 0, "", std::nullopt, std::nullopt},
      {{"--bogus", "hello"}, 0, "--bogus", std::nullopt, std::nullopt},
      {{"--", "--from"}, 0, "--from", std::nullopt, std::nullopt},
      {{"--topic", "t", "--", "--topic"}, 0, "--topic", "t", std::nullopt},
      {{"--topic"}, 2, std::nullopt, std::nullopt, std::nullopt},
      {{"--from", "alice"}, 2, std::nullopt, std::nullopt, std::nullopt},
      {{}, 2, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Removing the board first lets each case expect exactly one note.
    std::filesystem::remove(board_);
    const auto r = run(cmd_note, c.words);
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, "");
    if (c.code == 2) {
      EXPECT_EQ(r.err, kNoteUsage);
      EXPECT_FALSE(std::filesystem::exists(board_));
      continue;
    }
    EXPECT_EQ(r.err, "");
    const auto notes = fleet::read_board();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].msg, *c.msg);
    EXPECT_EQ(notes[0].topic, c.topic);
    EXPECT_EQ(notes[0].from, c.from);
    EXPECT_EQ(notes[0].kind, NoteKind::kNote);
    EXPECT_EQ(notes[0].origin, fleet::board_origin());
  }
}

TEST_F(BoardCommands, NoteLineAndSharedIdWithinASecond) {
  ASSERT_EQ(run(cmd_note, {"--topic", "build", "--from", "alice", "ok"}).code, 0);
  ASSERT_EQ(run(cmd_note, {"--topic", "build", "--from", "alice", "ok"}).code, 0);
  const std::string origin = fleet::board_origin();
  // Pins the written line's key order; the id joins the origin, a hex number and a suffix fixed in
  // the pattern.
  const std::regex line("\\{\"ts\":(\\d+),\"from\":\"alice\",\"topic\":\"build\",\"msg\":\"ok\",\"id\":\"" + origin +
                        "-([0-9a-f]+)-8dbe30e9ce7396b5\",\"origin\":\"" + origin + "\"\\}");
  const std::string text = board_text();
  const std::string first = text.substr(0, text.find('\n'));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first, m, line)) << text;
  // The id's hex part is the note's timestamp, so two such notes written within the same second
  // share an id.
  EXPECT_EQ(std::stoull(m[2].str(), nullptr, 16), std::stoull(m[1].str()));
  const auto notes = fleet::read_board();
  ASSERT_EQ(notes.size(), 2u);
  if (notes[0].ts == notes[1].ts) {
    EXPECT_EQ(notes[0].id, notes[1].id);
  }
}

TEST_F(BoardCommands, NoteFailureTexts) {
  std::filesystem::create_directories(board_);  // a directory stands where the board goes
  const auto r = run(cmd_note, {"x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "note: open " + board_.string() + ": Is a directory (os error 21)\n");
}

TEST_F(BoardCommands, NotesListing) {
  write_board(
      "{\"ts\":7,\"msg\":\"hi\"}\r\n\n   \n{}\n{\"ts\":1,\"msg\":\"a\",\"msg\":\"b\"}\n"
      "{\"ts\":1,\"msg\":\"a\",\"kind\":\"bogus\"}\n"
      "{\"ts\":10,\"msg\":\"x\",\"topic\":\"t\",\"from\":\"bo\",\"extra\":[1,{\"y\":2}]}\n"
      "{\"ts\":11,\"msg\":\"two\\nlines\",\"from\":\"c\"}\n"
      "{\"ts\":12,\"msg\":\"announce\",\"kind\":\"announce\",\"task\":\"k\",\"topic\":\"build\"}\n"
      "{\"ts\":13,\"msg\":\"last\",\"topic\":\"t\"}");
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out, err;
  };
  // Lines that fail to parse are skipped, and numbering counts only good notes: blank lines, '{}',
  // a repeated msg key and an unknown kind give nothing, while CRLF endings, unknown extra fields
  // and a last line without a line feed are accepted. --since keeps notes from that number on and
  // accepts '+3', but not signs, trailing letters or values past 64 bits. A --topic with no value
  // clears the filter.
  const std::vector<Case> cases = {
      {{}, 0, "#0 hi\n#1 [t] bo: x\n#2 c: two\nlines\n#3 [build] announce\n#4 [t] last\n", ""},
      {{"--since", "3"}, 0, "#3 [build] announce\n#4 [t] last\n", ""},
      {{"--since", "+3"}, 0, "#3 [build] announce\n#4 [t] last\n", ""},
      {{"--since", "99"}, 0, "(no notes)\n", ""},
      {{"--topic", "t"}, 0, "#1 [t] bo: x\n#4 [t] last\n", ""},
      {{"--topic", "t", "--since", "2"}, 0, "#4 [t] last\n", ""},
      {{"--topic", "zz"}, 0, "(no notes)\n", ""},
      {{"--topic", "t", "--topic"}, 0, "#0 hi\n#1 [t] bo: x\n#2 c: two\nlines\n#3 [build] announce\n#4 [t] last\n", ""},
      {{"stray", "words"}, 0, "#0 hi\n#1 [t] bo: x\n#2 c: two\nlines\n#3 [build] announce\n#4 [t] last\n", ""},
      {{"--since"}, 2, "", "notes: --since needs a value\n"},
      {{"--since", "-1"}, 2, "", "notes: --since must be a whole number\n"},
      {{"--since", "3x"}, 2, "", "notes: --since must be a whole number\n"},
      {{"--since", "18446744073709551616"}, 2, "", "notes: --since must be a whole number\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const auto r = run(parse_notes_args, c.words);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// A message prints as stored where that cannot move the terminal
// anywhere a reader would not expect (line feeds, tabs); every other control
// character shows escaped.
TEST_F(BoardCommands, NotesPrintTabsAndEscapeOtherControls) {
  write_board(
      "{\"ts\":1,\"msg\":\"name\\tstate\\nbuild\\tok\",\"from\":\"a\\tb\"}\n"
      "{\"ts\":2,\"msg\":\"\\u001b[2J\\u0007\\r\\u009b2J\\u0000\\u007f|\\t\",\"topic\":\"t\\u001b\"}\n");
  const auto r = run(parse_notes_args, {});
  EXPECT_EQ(r.code, 0);
  // The sender's tab shows as \t, since only the message keeps tabs and line feeds; ESC, BEL, CR,
  // a C1 control, NUL and DEL are escaped in message and topic alike.
  EXPECT_EQ(r.out,
            "#0 a\\tb: name\tstate\nbuild\tok\n"
            "#1 [t\\u{1b}] \\u{1b}[2J\\u{7}\\r\\u{9b}2J\\0\\u{7f}|\t\n");
}

TEST_F(BoardCommands, NotesOfABoardWithATornMultiByteTail) {
  // The last note was cut inside a two-byte character.
  write_board("{\"ts\":1,\"msg\":\"caf\xc3\xa9\"}\n{\"ts\":2,\"msg\":\"b\",\"topic\":\"t\"}\n"
              "{\"ts\":3,\"msg\":\"torn \xc3");
  // The torn last note is skipped, and the earlier notes print whole, the two-byte é included.
  const auto r = run(parse_notes_args, {});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "#0 caf\xc3\xa9\n#1 [t] b\n");
}

TEST_F(BoardCommands, NotesWithoutABoardCreatesNothing) {
  const auto r = run(parse_notes_args, {});
  EXPECT_EQ(r.out, "(no notes)\n");
  // Listing with no board prints the empty marker without creating the board's directory.
  EXPECT_FALSE(std::filesystem::exists(board_.parent_path()));
}

// ---- prune

Note task_note(NoteKind kind, std::string task, std::uint64_t ts, std::string id) {
  Note n;
  n.kind = kind;
  n.task = std::move(task);
  n.ts = ts;
  n.id = std::move(id);
  n.msg = "m";
  return n;
}
// Leaves kind and task at their defaults.
Note plain(std::uint64_t ts, std::string id) {
  Note n;
  n.ts = ts;
  n.id = std::move(id);
  n.msg = "p";
  return n;
}

std::vector<std::string> ids(const std::vector<Note>& notes) {
  std::vector<std::string> out;
  for (const auto& n : notes) out.push_back(n.id);
  return out;
}

TEST(PruneSelect, EdgeCases) {
  using NK = NoteKind;
  const std::vector<Note> board = {
      task_note(NK::kAnnounce, "old", 100, "o1"), task_note(NK::kDone, "old", 200, "o2"),     // finished at 200
      task_note(NK::kAnnounce, "fresh", 100, "f1"), task_note(NK::kDone, "fresh", 900, "f2"),  // finished at 900
      task_note(NK::kAnnounce, "live", 1, "l1"), task_note(NK::kBid, "live", 2, "l2"),
      task_note(NK::kAward, "live", 3, "l3"),                                                   // never done
      task_note(NK::kDone, "failed", 100, "x1"),                                                // ok absent
      plain(500, "n-at"), plain(501, "n-after"),
  };
  Note failed_done = task_note(NK::kDone, "bad", 10, "b1");
  failed_done.ok = false;
  Note plain_with_task = plain(20, "pt");
  plain_with_task.task = "old";
  std::vector<Note> all = board;
  all.push_back(failed_done);
  all.push_back(plain_with_task);

  struct Case {
    const char* name;
    std::uint64_t cutoff;
    bool notes, all_done;
    std::vector<std::string> dropped;
  };
  // With cutoff 500 the task 'old', done at 200, goes with its announce, and so do done notes that
  // report failure or omit ok; 'fresh', done at 900, and 'live', never done, stay. Plain notes go
  // only with --notes and only at or before the cutoff, so n-at at 500 goes and n-after at 501
  // stays, while pt at 20 goes though it names a task. --all-done drops finished tasks whatever
  // their age.
  const std::vector<Case> cases = {
      {"default: finished and quiet", 500, false, false, {"o1", "o2", "x1", "b1"}},
      {"with notes: at the cutoff goes, a second later stays", 500, true, false,
       {"o1", "o2", "x1", "n-at", "b1", "pt"}},
      {"all done ignores the age for tasks only", 0, false, true, {"o1", "o2", "f1", "f2", "x1", "b1"}},
      {"cutoff 0: only time-0 entries", 0, true, false, {}},
      {"future entry kept with cutoff now", 899, false, false, {"o1", "o2", "x1", "b1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PruneArgs a;
    a.notes = c.notes;
    a.all_done = c.all_done;
    const auto s = prune::prune_select(all, c.cutoff, a);
    EXPECT_EQ(ids(s.dropped), c.dropped);
    EXPECT_EQ(s.kept.size() + s.dropped.size(), all.size());
    for (const char* live : {"l1", "l2", "l3"}) {
      // Live entries sit at all[4] to all[6], so 'l1' maps to 1 + 3 = 4; each of them must be kept
      // in every case.
      EXPECT_NE(std::find(s.kept.begin(), s.kept.end(), all[std::stoul(std::string(live).substr(1)) + 3]),
                s.kept.end());
    }
  }
}

TEST(PruneCutoff, SaturatesAtZero) {
  // The cutoff is now minus whole days of 86400 s: 1000000 - 86400 for one day, and 0 wherever the
  // subtraction would go below zero, as for 86399.
  EXPECT_EQ(prune::prune_cutoff(1000000, 0), 1000000u);
  EXPECT_EQ(prune::prune_cutoff(1000000, 1), 1000000u - 86400u);
  EXPECT_EQ(prune::prune_cutoff(86400, 1), 0u);
  EXPECT_EQ(prune::prune_cutoff(86399, 1), 0u);
  // Day counts whose product with 86400 overflows 64 bits, such as max / 86400 + 1, give 0 rather
  // than a wrapped value.
  EXPECT_EQ(prune::prune_cutoff(1000000, std::numeric_limits<std::uint64_t>::max()), 0u);
  EXPECT_EQ(prune::prune_cutoff(1000000, std::numeric_limits<std::uint64_t>::max() / 86400 + 1), 0u);
}

TEST_F(BoardCommands, PruneRun) {
  auto r = run(prune::run, {});
  // With no board the command reports it empty and creates no directory.
  EXPECT_EQ(r.out, "(the board is empty)\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(std::filesystem::exists(board_.parent_path()));

  write_board("{\"ts\":1,\"msg\":\"open\",\"kind\":\"announce\",\"task\":\"live\",\"id\":\"l\"}\n");
  r = run(prune::run, {"--all-done", "--notes", "--older-than", "0"});
  // A still-open task is live, so even the widest options drop nothing.
  EXPECT_EQ(r.out, "nothing to prune — 1 entries, all live or too recent\n");

  const std::string board =
      "{\"ts\":100,\"msg\":\"T\",\"kind\":\"announce\",\"task\":\"t2\",\"id\":\"a\"}\n"
      "{\"ts\":101,\"msg\":\"ok\",\"kind\":\"done\",\"task\":\"t2\",\"id\":\"b\"}\n"
      "{\"ts\":100,\"msg\":\"T\",\"kind\":\"announce\",\"task\":\"t1\",\"id\":\"c\"}\n"
      "{\"ts\":101,\"msg\":\"ok\",\"kind\":\"done\",\"task\":\"t1\",\"id\":\"d\"}\n"
      "{\"ts\":50,\"msg\":\"gossip\"}\n";
  write_board(board);
  r = run(prune::run, {"-n"});
  // Both finished tasks go with their announcements while the plain note stays; the dry run lists
  // the tasks sorted, t1 before t2, and leaves the file byte for byte.
  EXPECT_EQ(r.out, "would drop 4 of 5 entries, covering 2 finished task(s):\n  t1\n  t2\n");
  EXPECT_EQ(board_text(), board);

  r = run(prune::run, {});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "pruned 4 of 5 entries (2 finished task(s)); 1 kept\n"
            "note: peers that still hold these entries will re-send them on the next gossip round\n");
  const auto left = fleet::read_board();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].msg, "gossip");
  // The rewrite leaves no temporary .compacting file behind.
  EXPECT_FALSE(std::filesystem::exists(board_.parent_path() / "blackboard.jsonl.compacting"));

  r = run(prune::run, {"--older-than", "x"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("--older-than"), std::string::npos);

  // Task ids may come from another host: shown with control characters
  // escaped.
  write_board(
      "{\"ts\":100,\"msg\":\"T\",\"kind\":\"announce\",\"task\":\"t\\u001b[2J\",\"id\":\"e\"}\n"
      "{\"ts\":101,\"msg\":\"ok\",\"kind\":\"done\",\"task\":\"t\\u001b[2J\",\"id\":\"f\"}\n");
  r = run(prune::run, {"-n"});
  EXPECT_EQ(r.out, "would drop 2 of 2 entries, covering 1 finished task(s):\n  t\\u{1b}[2J\n");
}

TEST_F(BoardCommands, PruneFailedRewrite) {
  write_board("{\"ts\":1,\"msg\":\"d\",\"kind\":\"done\",\"task\":\"t\",\"id\":\"d\"}\n");
  // A directory at the temporary .compacting path makes creating the rewrite fail, and the test
  // then checks that the board is left as it was.
  std::filesystem::create_directories(board_.parent_path() / "blackboard.jsonl.compacting");
  const std::string before = board_text();
  const auto r = run(prune::run, {});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "prune: create " + (board_.parent_path() / "blackboard.jsonl.compacting").string() +
                       ": Is a directory (os error 21)\n");
  EXPECT_EQ(board_text(), before);
}

}  // namespace
}  // namespace quorvane::cli
