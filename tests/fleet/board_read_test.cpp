/*
 * Checks how board text is read into notes and how note ids are made. parse_board_lines splits
 * text into lines and keeps each one that is exactly one JSON object with a non-negative integer
 * ts and a msg. Any other line is dropped on its own, so a bad line never hides its neighbours. A
 * note read with no id, or an empty one, gets a legacy id. note_id builds it from the prefix
 * "legacy", the ts and the 64-bit FNV-1a hash of a rendered text. The renderers of that text and
 * note_id itself are pinned by worked examples.
 */
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "fleet/board.h"
#include "fleet/fnv.h"
#include "fleet/note_ids.h"

namespace quorvane::fleet {
namespace {

using model::Note;
using model::NoteKind;

// One board line and what the reader makes of it.
struct LineCase {
  const char* name;
  std::string line;
  bool read;
  std::string id;  // expected id; "legacy" = the legacy id of the entry
};

// Builds the expected legacy id the way the reader must: "legacy", the ts, then fnv1a64 of the
// hash text. For a line holding only ts and msg "hi", that text is "NoneNonehi": two absent
// optionals followed by the msg.
std::string legacy_for(std::uint64_t ts, const char* hash_text) {
  return note_id("legacy", ts, fnv1a64(hash_text));
}

TEST(BoardLines, TableOfLines) {
  // A duplicate key, trailing text, a ts that is negative, fractional or in exponent form, a cost
  // beyond i64, an unknown or mis-cased kind, or an ok that is not a boolean each reject the line.
  // A null from or ok counts as absent, while a null id or kind rejects it.
  const std::vector<LineCase> cases = {
      {"ts and msg only", R"({"ts":1,"msg":"hi"})", true, legacy_for(1, "NoneNonehi")},
      {"empty id gets a legacy id", R"({"ts":1,"msg":"hi","id":""})", true, legacy_for(1, "NoneNonehi")},
      {"id kept", R"({"ts":1,"msg":"hi","id":"x-1-ab"})", true, "x-1-ab"},
      {"null id", R"({"ts":1,"msg":"hi","id":null})", false, ""},
      {"no ts", R"({"msg":"hi"})", false, ""},
      {"no msg", R"({"ts":1})", false, ""},
      {"empty object", "{}", false, ""},
      {"key twice", R"({"ts":1,"msg":"a","msg":"b"})", false, ""},
      {"text after the object", R"({"ts":1,"msg":"a"} x)", false, ""},
      {"second object after", R"({"ts":1,"msg":"a"}{})", false, ""},
      {"blanks around", " \t{\"ts\":1,\"msg\":\"a\",\"id\":\"k\"} \t\r", true, "k"},
      {"negative ts", R"({"ts":-1,"msg":"a"})", false, ""},
      {"fractional ts", R"({"ts":1.5,"msg":"a"})", false, ""},
      {"ts in exponent form", R"({"ts":1e3,"msg":"a"})", false, ""},
      {"cost beyond i64", R"({"ts":1,"msg":"a","cost":9223372036854775808})", false, ""},
      {"negative cost", R"({"ts":1,"msg":"a","cost":-5,"id":"c"})", true, "c"},
      {"kind bogus", R"({"ts":1,"msg":"a","kind":"bogus"})", false, ""},
      {"kind null", R"({"ts":1,"msg":"a","kind":null})", false, ""},
      {"kind upper case", R"({"ts":1,"msg":"a","kind":"Bid"})", false, ""},
      {"kind note", R"({"ts":1,"msg":"a","kind":"note","id":"n"})", true, "n"},
      {"unknown key ignored", R"({"ts":1,"msg":"a","extra":[1,{"y":2}],"id":"u"})", true, "u"},
      {"from null is absent", R"({"ts":1,"msg":"a","from":null})", true, legacy_for(1, "NoneNonea")},
      {"ok null", R"({"ts":1,"msg":"a","ok":null,"id":"o"})", true, "o"},
      {"ok a string", R"({"ts":1,"msg":"a","ok":"yes"})", false, ""},
      {"an array line", R"([1,null,null,"a"])", false, ""},
      {"a bare string", R"("hi")", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own line end, so it passes through the same line splitting as text read
    // from a file.
    const auto notes = parse_board_lines(c.line + "\n");
    if (!c.read) {
      EXPECT_TRUE(notes.empty());
      continue;
    }
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].id, c.id);
  }
}

TEST(BoardLines, LineEndsBlanksAndOrder) {
  // The CRLF line is read with its carriage return dropped. Blank lines, a line of Unicode spaces
  // only, the empty object and the duplicate-key line are skipped. The last line is read although
  // no line end follows it.
  const std::string text =
      "{\"ts\":7,\"msg\":\"hi\"}\r\n"
      "\n"
      "   \n"
      "\xc2\xa0\xe2\x80\x83\n"  // Unicode white space only
      "{}\n"
      "{\"ts\":1,\"msg\":\"x\",\"msg\":\"y\"}\n"
      "{\"ts\":10,\"msg\":\"x\",\"topic\":\"t\",\"from\":\"bo\"}";  // no final line end
  const auto notes = parse_board_lines(text);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].msg, "hi");
  EXPECT_EQ(notes[1].msg, "x");
  EXPECT_EQ(notes[1].topic, "t");
  EXPECT_EQ(notes[1].from, "bo");
}

TEST(BoardLines, InvalidUtf8SkipsOnlyItsOwnLine) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a stray byte line", "{\"ts\":1,\"msg\":\"a\"}\n\xff\n{\"ts\":2,\"msg\":\"b\"}\n"},
      {"invalid bytes inside a string", "{\"ts\":1,\"msg\":\"a\"}\n{\"ts\":9,\"msg\":\"\xc3\x28\"}\n{\"ts\":2,\"msg\":\"b\"}"},
      // A note cut inside a two-byte character, after the good lines.
      {"torn tail", "{\"ts\":1,\"msg\":\"a\"}\n{\"ts\":2,\"msg\":\"b\"}\n{\"ts\":3,\"msg\":\"torn \xc3"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const auto notes = parse_board_lines(text);
    // The good lines on both sides of the bad one come back in every case, so invalid UTF-8 costs
    // only its own line.
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].msg, "a");
    EXPECT_EQ(notes[1].msg, "b");
  }
}

TEST(BoardLines, DuplicateIdsBothComeBack) {
  // Two identical lines without ids derive the same legacy id. The reader returns both, leaving
  // duplicates to whoever merges.
  const auto notes = parse_board_lines("{\"ts\":1,\"msg\":\"a\"}\n{\"ts\":1,\"msg\":\"a\"}\n");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].id, notes[1].id);
}

TEST(NoteIds, WorkedExamples) {
  // append_hash_text renders from, task, msg, kind and cost in that order. Optionals appear as
  // Some(...) or None, and the kind by its capitalised name.
  Note bid = model::make_note(NoteKind::kBid, "alice", "can do");
  bid.task = "t7";
  bid.cost = 3;
  EXPECT_EQ(append_hash_text(bid), R"(Some("alice")Some("t7")can doBidSome(3))");
  EXPECT_EQ(fnv1a64(append_hash_text(bid)), 0x8c1f7777b933ab1cULL);

  // The middle part is the ts in lowercase hex (1765400000 is 0x6939ddc0) and the last is the hash
  // in sixteen hex digits. Reading a line with only that ts and msg gives the same id.
  Note hi;
  hi.ts = 1765400000;
  hi.msg = "hi";
  EXPECT_EQ(legacy_note_id(hi), "legacy-6939ddc0-2a42cedf1a143a32");
  const auto read = parse_board_lines("{\"ts\":1765400000,\"msg\":\"hi\"}\n");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].id, "legacy-6939ddc0-2a42cedf1a143a32");
}

TEST(NoteIds, Renderings) {
  struct Case {
    std::optional<std::string> from;
    const char* text;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "None"},
      {"a\\b\"c", R"(Some("a\\b\"c"))"},
      {std::string("t\tr\rn\n0", 7) + std::string(1, '\0'), R"(Some("t\tr\rn\n0\0"))"},
      {"\x01\x1f\x7f", R"(Some("\u{1}\u{1f}\u{7f}"))"},
      {"it's", R"(Some("it's"))"},
      {"caf\xc3\xa9", "Some(\"caf\xc3\xa9\")"},                 // printable: as itself
      {"e\xcc\x81", R"(Some("e\u{301}"))"},                      // combining acute accent
      {"\xc2\xa0", R"(Some("\u{a0}"))"},                         // no-break space (Zs)
      {"\xc2\xad", R"(Some("\u{ad}"))"},                         // soft hyphen (Cf)
      {"\xe2\x80\x8d", R"(Some("\u{200d}"))"},                   // zero-width joiner (Cf)
      {"\xf0\x9f\x98\x80", "Some(\"\xf0\x9f\x98\x80\")"},        // emoji: printable
      {"\xe6\x97\xa5", "Some(\"\xe6\x97\xa5\")"},                // CJK: printable
  };
  for (const auto& c : cases) {
    EXPECT_EQ(topic_hash_text(c.from, std::nullopt, ""), std::string(c.text) + "None");
  }
  Note n;
  n.cost = -9;
  // A default note renders no from and no task as NoneNone, then its empty msg, its kind and its
  // cost. A cost of -9 keeps its sign, and clearing the cost gives None.
  EXPECT_EQ(append_hash_text(n), "NoneNoneNoteSome(-9)");
  n.cost.reset();
  n.kind = NoteKind::kAward;
  EXPECT_EQ(append_hash_text(n), "NoneNoneAwardNone");
}

TEST(NoteIds, TsInHexWithoutLeadingZeros) {
  // The ts is hex without padding (0 gives "0", 255 gives "ff"), while the hash is padded to
  // sixteen digits.
  EXPECT_EQ(note_id("h-1", 0, 1), "h-1-0-0000000000000001");
  EXPECT_EQ(note_id("h-1", 255, 0xffffffffffffffffULL), "h-1-ff-ffffffffffffffff");
}

}  // namespace
}  // namespace quorvane::fleet
