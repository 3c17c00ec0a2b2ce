/*
 * Checks how notes are written as board lines and how the board file is changed. note_to_line
 * renders a note as one compact JSON line of its present fields in a fixed key order, and
 * parse_board_lines reads it back as an equal note. append_note, merge_notes and rewrite_board
 * change the file at the path BoardTest points into a temporary directory. compute_origin derives
 * the origin that append_note stamps on notes lacking one. Failures come back as messages naming
 * the operation and the path, followed by the OS text and error number.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>
#include <thread>

#include "board_fixture.h"
#include "fleet/board.h"

namespace quorvane::fleet {
namespace {

using model::Note;
using model::NoteKind;
using testing::BoardTest;

Note entry(std::uint64_t ts, std::string msg, std::string id) {
  Note n;
  n.ts = ts;
  n.msg = std::move(msg);
  n.id = std::move(id);
  return n;
}

TEST(BoardLine, WriterForms) {
  Note plain = model::make_note(NoteKind::kNote, std::nullopt, "hi");
  plain.ts = 7;
  // Only ts and msg are written here: the absent optionals, the empty id and the kind note all
  // leave their keys out.
  EXPECT_EQ(note_to_line(plain), "{\"ts\":7,\"msg\":\"hi\"}\n");

  Note bid;
  bid.ts = 5;
  bid.from = "al\"ice";
  bid.topic = "";
  bid.msg = "a\x01/\x7f\xc3\xa9\n";
  bid.id = "i";
  bid.origin = "o";
  bid.kind = NoteKind::kBid;
  bid.task = "t";
  bid.cost = -3;
  bid.to = "z";
  bid.ok = false;
  EXPECT_EQ(note_to_line(bid),
            "{\"ts\":5,\"from\":\"al\\\"ice\",\"topic\":\"\",\"msg\":\"a\\u0001/\x7f\xc3\xa9\\n\",\"id\":\"i\","
            "\"origin\":\"o\",\"kind\":\"bid\",\"task\":\"t\",\"cost\":-3,\"to\":\"z\",\"ok\":false}\n");
}

// Extremes must survive a round trip: the lowest i64 cost, the highest u64 ts, an empty to and a
// four-byte character.
TEST(BoardLine, RoundTrip) {
  std::vector<Note> notes;
  Note a = entry(1, "plain", "");
  notes.push_back(a);
  Note b = entry(2, "with \"quotes\" \\ and \t tabs", "id-b");
  b.from = "x";
  b.topic = "t";
  b.origin = "h-1";
  b.kind = NoteKind::kDone;
  b.task = "k";
  b.cost = std::numeric_limits<std::int64_t>::min();
  b.to = "";
  b.ok = true;
  notes.push_back(b);
  Note c = entry(std::numeric_limits<std::uint64_t>::max(), "\xf0\x9f\x98\x80", "id-c");
  c.kind = NoteKind::kAnnounce;
  notes.push_back(c);
  std::string text;
  for (const auto& n : notes) text += note_to_line(n);
  const auto back = parse_board_lines(text);
  ASSERT_EQ(back.size(), notes.size());
  EXPECT_FALSE(back[0].id.empty());  // the empty id comes back as a legacy id
  Note a_back = back[0];
  // The first note differs only by the legacy id the reader gave its empty id, so clearing that id
  // makes the rest comparable.
  a_back.id.clear();
  EXPECT_EQ(a_back, notes[0]);
  EXPECT_EQ(back[1], notes[1]);
  EXPECT_EQ(back[2], notes[2]);
}

TEST_F(BoardTest, AppendFillsIdAndOriginAndKeepsGivenOnes) {
  Note fresh = model::make_note(NoteKind::kAnnounce, "al", "Fix it");
  fresh.task = "t1";
  // A note lacking both gets the board origin, and an id made of that origin, the ts in hex and a
  // sixteen-digit hex hash.
  auto written = append_note(fresh);
  ASSERT_TRUE(written.ok()) << written.error().message;
  const std::string origin = board_origin();
  EXPECT_EQ(written->origin, origin);
  EXPECT_TRUE(written->id.starts_with(origin + "-")) << written->id;
  EXPECT_TRUE(std::regex_match(written->id, std::regex(".*-[0-9a-f]+-[0-9a-f]{16}")));

  // A note that arrives with an id and an origin keeps both.
  Note given = entry(3, "m", "their-id");
  given.origin = "elsewhere";
  auto kept = append_note(given);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->id, "their-id");
  EXPECT_EQ(kept->origin, "elsewhere");

  const auto board = read_board();
  ASSERT_EQ(board.size(), 2u);
  EXPECT_EQ(board[0], written.value());
  EXPECT_EQ(board[1], kept.value());
  struct stat st {};
  ASSERT_EQ(::stat(this->board().c_str(), &st), 0);
}

TEST_F(BoardTest, AppendAfterAFragmentStartsANewLine) {
  // The board ends in an unfinished line. Each note written after it has to start a new line, or
  // it would share the fragment's line and be skipped with it on reading.
  write_board("{\"ts\":1,\"msg\":\"whole\",\"id\":\"a\"}\n{\"ts\":2,\"ms");
  ASSERT_TRUE(append_note(entry(3, "next", "b")).ok());
  ASSERT_TRUE(merge_notes({entry(4, "merged", "c")}).ok());
  const auto notes = read_board();
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[1].msg, "next");
  EXPECT_EQ(notes[2].msg, "merged");
}

TEST_F(BoardTest, MergeKeepsNewIdsOnceInBatchOrder) {
  write_board("{\"ts\":1,\"msg\":\"hi\"}\n{\"ts\":2,\"msg\":\"x\",\"id\":\"known\"}\n");
  const std::string legacy = read_board()[0].id;
  Note first = entry(5, "first", "n1");
  Note dup = entry(6, "other content, same id", "n1");
  // A note is appended only if its id is non-empty and appears neither on the board nor earlier in
  // the batch. Here known, the legacy twin, the empty id and the second n1 are skipped, leaving
  // first and n2, so the count is 2.
  const std::vector<Note> batch = {entry(9, "old", "known"), entry(9, "legacy twin", legacy), first,
                                   entry(1, "no id", ""), dup, entry(7, "second", "n2")};
  auto merged = merge_notes(batch);
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(merged.value(), 2u);
  const auto notes = read_board();
  ASSERT_EQ(notes.size(), 4u);
  EXPECT_EQ(notes[2], first);
  EXPECT_EQ(notes[3].id, "n2");
  // The same batch merged again finds every id known, so it appends nothing and returns 0.
  auto again = merge_notes(batch);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), 0u);
  EXPECT_EQ(read_board().size(), 4u);
}

TEST_F(BoardTest, ATornMultiByteTailHidesNothingAndMergesAppendNoKnownId) {
  write_board("{\"ts\":1,\"msg\":\"one\",\"id\":\"a\"}\n{\"ts\":2,\"msg\":\"two\",\"id\":\"b\"}\n"
              "{\"ts\":3,\"msg\":\"torn \xc3");
  const auto notes = read_board();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].msg, "two");
  const std::string before = board_text();
  // Both ids are already read from the board, so the merge returns 0 and leaves the file byte for
  // byte as it was, torn tail included.
  auto merged = merge_notes({entry(1, "one", "a"), entry(2, "two", "b")});
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(merged.value(), 0u);
  EXPECT_EQ(board_text(), before);
  // Only d is new, so one note is appended after the torn tail and reads back as the third.
  auto added = merge_notes({entry(1, "one", "a"), entry(4, "four", "d")});
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(added.value(), 1u);
  EXPECT_EQ(read_board().size(), 3u);
}

TEST_F(BoardTest, MergeOfNothingNewCreatesNothing) {
  // A batch holding only an id-less note appends nothing, and not even the state directory is
  // created.
  auto merged = merge_notes({entry(1, "no id", "")});
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(merged.value(), 0u);
  EXPECT_FALSE(std::filesystem::exists(state()));
  EXPECT_TRUE(read_board().empty());
}

TEST_F(BoardTest, ConcurrentMergesNeverAppendAnIdTwice) {
  std::vector<Note> batch;
  // Six threads merge the same 200 ids at once. The board must end with each id exactly once, so
  // one merge's check of known ids and its append cannot interleave with another's.
  for (int i = 0; i < 200; ++i) batch.push_back(entry(1, "m", "id-" + std::to_string(i)));
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] { (void)merge_notes(batch); });
  }
  for (auto& t : threads) t.join();
  const auto notes = read_board();
  std::set<std::string> ids;
  for (const auto& n : notes) ids.insert(n.id);
  EXPECT_EQ(notes.size(), 200u);
  EXPECT_EQ(ids.size(), 200u);
}

TEST_F(BoardTest, RewriteReplacesTheBoardAndLeavesNoTemporary) {
  write_board("{\"ts\":1,\"msg\":\"a\"}\n{\"ts\":2,\"msg\":\"b\",\"id\":\"b\"}\n{\"ts\":3,\"msg\":\"c\",\"id\":\"c\"}\n");
  auto notes = read_board();
  // The given notes replace the board in the given order, dropping b. Note a is written with its
  // derived legacy id, and the temporary blackboard.jsonl.compacting is gone afterwards.
  ASSERT_TRUE(rewrite_board({notes[2], notes[0]}).ok());
  EXPECT_EQ(board_text(), "{\"ts\":3,\"msg\":\"c\",\"id\":\"c\"}\n{\"ts\":1,\"msg\":\"a\",\"id\":\"" + notes[0].id + "\"}\n");
  EXPECT_FALSE(std::filesystem::exists(state() / "blackboard.jsonl.compacting"));
}

TEST_F(BoardTest, ErrorTexts) {
  // The board path is a directory: the open fails and names the path.
  std::filesystem::create_directories(board());
  // With a directory at the board path, append and merge fail when opening it. rewrite_board fails
  // later, on renaming its temporary onto that path.
  auto appended = append_note(entry(1, "x", "i"));
  ASSERT_FALSE(appended.ok());
  EXPECT_EQ(appended.error().message, "open " + board().string() + ": Is a directory (os error 21)");
  auto merged = merge_notes({entry(1, "x", "i")});
  ASSERT_FALSE(merged.ok());
  EXPECT_EQ(merged.error().message, "open " + board().string() + ": Is a directory (os error 21)");
  lib::Status st = rewrite_board({entry(1, "x", "i")});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message.starts_with("rename onto " + board().string() + ": ")) << st.error().message;
  EXPECT_TRUE(st.error().message.ends_with(")"));

  // The temporary cannot be created: a directory stands in its place.
  std::filesystem::remove_all(state());
  // With a directory where the temporary would go, rewrite_board fails at create, even for an
  // empty list of notes.
  std::filesystem::create_directories(state() / "blackboard.jsonl.compacting");
  st = rewrite_board({});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message,
            "create " + (state() / "blackboard.jsonl.compacting").string() + ": Is a directory (os error 21)");
}

TEST_F(BoardTest, NulInThePath) {
  set_blackboard_path_override(std::filesystem::path(std::string("/tmp/qv\0x/b.jsonl", 17)));
  // An embedded NUL in the board path makes the append fail with a message ending in the NUL
  // complaint.
  auto appended = append_note(entry(1, "x", "i"));
  ASSERT_FALSE(appended.ok());
  EXPECT_TRUE(appended.error().message.ends_with(": file name contained an unexpected NUL byte"));
}

TEST_F(BoardTest, OriginFromHostnameAndSuffixFile) {
  const auto hostname = dir_.path() / "hostname";
  // No hostname file, no origin file: "host-" and a new stored suffix.
  const std::string made = compute_origin(hostname, board());
  // Without a hostname file the origin is "host-" plus eight hex digits. That suffix is stored in
  // the state directory's origin file and reused on the next call.
  EXPECT_TRUE(std::regex_match(made, std::regex("host-[0-9a-f]{8}"))) << made;
  std::ifstream f(state() / "origin", std::ios::binary);
  std::string stored((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ("host-" + stored, made);
  EXPECT_EQ(compute_origin(hostname, board()), made);  // reused

  // The hostname is trimmed and the stored suffix loses its line end, giving box-abc. A hostname
  // blank after trimming falls back to "host".
  std::ofstream(hostname) << "  box\n";
  std::ofstream(state() / "origin", std::ios::trunc) << "abc\n";
  EXPECT_EQ(compute_origin(hostname, board()), "box-abc");
  std::ofstream(hostname, std::ios::trunc) << " \n";
  EXPECT_EQ(compute_origin(hostname, board()), "host-abc");
}

TEST_F(BoardTest, OriginMadeByManyThreadsAtOnceIsOne) {
  const auto hostname = dir_.path() / "hostname";
  // Eight threads compute the origin at once with no suffix stored yet, and all must get the same
  // origin.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = compute_origin(hostname, board()); });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
}

}  // namespace
}  // namespace quorvane::fleet
