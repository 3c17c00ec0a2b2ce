/*
 * Checks push_bodies, which splits board notes into pretty-printed JSON bodies of the form
 * {"entries": [...]}, each kept within an entry count and a byte size. ids_of parses a body back
 * and lists its entry ids, so the tests can check that the batches together hold every note once
 * and in board order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fleet/push_batches.h"
#include "model/json_record.h"

namespace quorvane::fleet {
namespace {

model::Note note(std::uint64_t ts, const std::string& msg, const std::string& id) {
  model::Note n;
  n.ts = ts;
  n.msg = msg;
  n.id = id;
  return n;
}

std::vector<std::string> ids_of(const std::string& body) {
  auto v = model::parse_json_value(body);
  // A body that fails to parse is reported and yields no ids, so the count checks that follow fail
  // as well.
  EXPECT_TRUE(v.ok()) << body;
  std::vector<std::string> out;
  if (!v.ok()) return out;
  for (const auto& e : (*v)["entries"]) out.push_back(e["id"].get<std::string>());
  return out;
}

TEST(PushBodies, PrettyBodyInLineOrder) {
  model::Note bid = note(7, "can do", "o-7-1");
  bid.from = "alice";
  bid.kind = model::NoteKind::kBid;
  bid.cost = 3;
  // Members appear in the order ts, from, msg, id, kind, cost; absent ones are left out, and a
  // plain note has no kind member.
  const auto bodies = push_bodies({note(1, "a\nb", "x"), bid});
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0],
            "{\n  \"entries\": [\n"
            "    {\n      \"ts\": 1,\n      \"msg\": \"a\\nb\",\n      \"id\": \"x\"\n    },\n"
            "    {\n      \"ts\": 7,\n      \"from\": \"alice\",\n      \"msg\": \"can do\",\n      \"id\": \"o-7-1\",\n"
            "      \"kind\": \"bid\",\n      \"cost\": 3\n    }\n"
            "  ]\n}");
  // With no notes there is still one body, holding an empty array.
  EXPECT_EQ(push_bodies({}), std::vector<std::string>{"{\n  \"entries\": []\n}"});
}

TEST(PushBodies, BatchesKeepToTheCountAndByteBoundsAndLoseNothing) {
  std::vector<model::Note> board;
  // 12001 notes leave the last batch partial: with a bound of 1000 entries they need 13 bodies,
  // the last holding one note.
  for (int i = 0; i < 12001; ++i) board.push_back(note(1, "m", "id-" + std::to_string(i)));
  // The small-body case checks only the bounds, since its body count depends on the byte size of
  // each entry.
  const struct {
    const char* name;
    std::size_t entries, bytes;
    std::size_t expect_bodies;
  } cases[] = {
      {"the peer's bounds", kPushBatchEntries, kPushBodyBytes, 3},
      {"a small count", 1000, kPushBodyBytes, 13},
      {"a small body", kPushBatchEntries, 64 * 1024, 0},  // as many as the bytes need
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bodies = push_bodies(board, c.entries, c.bytes);
    if (c.expect_bodies != 0) {
      EXPECT_EQ(bodies.size(), c.expect_bodies);
    }
    std::vector<std::string> all;
    for (const auto& b : bodies) {
      EXPECT_LE(b.size(), c.bytes);
      const auto ids = ids_of(b);
      EXPECT_GE(ids.size(), 1u);
      EXPECT_LE(ids.size(), c.entries);
      all.insert(all.end(), ids.begin(), ids.end());
    }
    ASSERT_EQ(all.size(), board.size());
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], board[i].id);
  }
}

TEST(PushBodies, ANoteOverTheByteBoundGoesAlone) {
  // The 500-character note cannot fit in 200 bytes and goes in a body of its own, which breaks the
  // batch, so a and c end up apart although 10 entries are allowed.
  const auto bodies = push_bodies({note(1, "a", "a"), note(2, std::string(500, 'x'), "big"), note(3, "c", "c")}, 10, 200);
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(ids_of(bodies[0]), std::vector<std::string>{"a"});
  EXPECT_EQ(ids_of(bodies[1]), std::vector<std::string>{"big"});
  EXPECT_EQ(ids_of(bodies[2]), std::vector<std::string>{"c"});
}

}  // namespace
}  // namespace quorvane::fleet
