/*
 * Calls the blackboard routes directly against a board file placed in a temporary directory. The
 * tests check the merge counts, the read window chosen by since, the refusal of malformed or
 * oversized batches, and how a failed write is answered. Each test's SetUp points the board path
 * at its own directory and TearDown clears the override, so no two tests share a board. A last
 * test checks that the direct note writer gives the same text as the model's value tree.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "../lib/lib_test_support.h"
#include "api_routes/route_blackboard.h"
#include "fixtures.h"
#include "fleet/board.h"

namespace quorvane::api_routes {
namespace {

using testing::parse;

class BlackboardRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The quorvane subdirectory is not created here, and EmptyBoard shows that a read leaves the
    // file absent.
    board_ = dir_.path() / "quorvane" / "blackboard.jsonl";
    fleet::set_blackboard_path_override(board_);
  }
  void TearDown() override { fleet::set_blackboard_path_override(std::nullopt); }

  testing::Response get(std::optional<std::uint64_t> since) {
    api::ResponseWriter w;
    route_get_blackboard(w, since);
    return parse(w);
  }
  testing::Response post(std::string_view body) {
    api::ResponseWriter w;
    route_post_blackboard(w, body);
    return parse(w);
  }

  lib::testing::TempDir dir_;
  std::filesystem::path board_;
};

TEST_F(BlackboardRoutes, MergeThenRead) {
  const std::string batch =
      R"({"entries":[{"ts":1,"msg":"hi","id":"n1"},{"ts":"x","msg":"bad","id":"n2"},{"ts":2,"msg":"noid"},)"
      R"({"ts":3,"msg":"k","kind":"bidding","id":"n3"},{"ts":4,"msg":"twin","id":"n1"},)"
      R"({"ts":5,"msg":"b","id":"n4","kind":"bid","from":"al","cost":-2,"ok":false,"task":"t","to":"","origin":"o","topic":"p"}]})";
  auto r = post(batch);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // Of the six entries only n1 and n4 reach the board; the non-integer ts, the id-less entry, the
  // bidding kind and the repeated n1 stay out, and the reply counts 4 received and 2 merged.
  EXPECT_EQ(r.body, R"({"merged":2,"received":4})");
  r = post(batch);
  // Posting the same batch again merges nothing, because its entries are already on the board.
  EXPECT_EQ(r.body, R"({"merged":0,"received":4})");

  const std::string origin = fleet::board_origin();
  r = get(std::nullopt);
  EXPECT_EQ(r.status, 200);
  // Keys come out in sorted order, n1 keeps its first message rather than the twin's, and next
  // equals the number of stored entries.
  EXPECT_EQ(r.body, R"({"entries":[{"id":"n1","msg":"hi","ts":1},)"
                    R"({"cost":-2,"from":"al","id":"n4","kind":"bid","msg":"b","ok":false,"origin":"o","task":"t","to":"","topic":"p","ts":5}],)"
                    R"("next":2,"origin":")" + origin + "\"}");
  // since skips that many stored entries, so 1 leaves only n4; at or past the end the list is
  // empty and next stays 2.
  EXPECT_EQ(get(1).body, R"({"entries":[{"cost":-2,"from":"al","id":"n4","kind":"bid","msg":"b","ok":false,"origin":"o","task":"t","to":"","topic":"p","ts":5}],"next":2,"origin":")" + origin + "\"}");
  EXPECT_EQ(get(2).body, R"({"entries":[],"next":2,"origin":")" + origin + "\"}");
  EXPECT_EQ(get(99).body, R"({"entries":[],"next":2,"origin":")" + origin + "\"}");
}

TEST_F(BlackboardRoutes, EmptyBoard) {
  const auto r = get(std::nullopt);
  EXPECT_EQ(r.body, "{\"entries\":[],\"next\":0,\"origin\":\"" + fleet::board_origin() + "\"}");
  // An empty board answers next 0, and reading it creates no file.
  EXPECT_FALSE(std::filesystem::exists(board_));
}

TEST_F(BlackboardRoutes, Refusals) {
  const std::string shape = "{\"error\":\"expected {\\\"entries\\\":[\xe2\x80\xa6]}\"}";
  // Every body that is not exactly an object holding an entries array, including one with trailing
  // text or a trailing comma, gets the same 400.
  for (const char* body : {"", "[]", "{\"entries\":{}}", "{\"entries\":[]} x", "{}", "null", "{\"entries\":[],}"}) {
    SCOPED_TRACE(body);
    const auto r = post(body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, shape);
  }
  std::string big = "{\"entries\":[";
  for (int i = 0; i < 5001; ++i) big += (i ? "," : "") + std::string("{\"ts\":1,\"msg\":\"m\",\"id\":\"i") + std::to_string(i) + "\"}";
  big += "]}";
  auto r = post(big);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, R"({"error":"batch larger than 5000 entries"})");
  // A batch over the cap is refused before anything is written.
  EXPECT_FALSE(std::filesystem::exists(board_));
  // Exactly the cap is accepted.
  const std::string cap = big.substr(0, big.rfind(",{")) + "]}";
  // Cutting at the last ",{" drops entry i5000 and leaves 5000 entries, all new, so all are
  // merged.
  r = post(cap);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"merged":5000,"received":5000})");
}

TEST_F(BlackboardRoutes, MergeFailureAnswers500WithItsText) {
  // A directory at the board path makes the open fail, and the route answers 500 with the OS error
  // text in the body.
  std::filesystem::create_directories(board_);
  const auto r = post(R"({"entries":[{"ts":1,"msg":"hi","id":"n1"}]})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.status_line, "HTTP/1.1 500 Error");
  EXPECT_EQ(r.body, "{\"error\":\"open " + board_.string() + ": Is a directory (os error 21)\"}");
}

}  // namespace
}  // namespace quorvane::api_routes

namespace quorvane::api_routes {
namespace {

// The direct writer of the value form gives the model's value-tree text.
TEST(NoteValueText, MatchesTheValueTree) {
  // The cases cover the ts and cost extremes, a quote, a control byte, non-ASCII text and an empty
  // topic, plus a note with only kind and ok set.
  std::vector<model::Note> notes(3);
  notes[0].ts = 1;
  notes[0].msg = "only";
  model::Note& full = notes[1];
  full.ts = 18446744073709551615ULL;
  full.from = "f\"rom";
  full.topic = "";
  full.msg = "m\x01\xc3\xa9";
  full.id = "i";
  full.origin = "o";
  full.kind = model::NoteKind::kDone;
  full.task = "t";
  // The minimum long long is written as minus the maximum minus 1, because 9223372036854775808
  // does not fit as a literal.
  full.cost = -9223372036854775807LL - 1;
  full.to = "z";
  full.ok = false;
  notes[2].kind = model::NoteKind::kAnnounce;
  notes[2].ok = true;
  for (const auto& n : notes) {
    std::string direct;
    append_note_value_json(direct, n);
    model::JsonValue arr = model::JsonValue::array();
    // The array starts empty, so arr[0] is the value note_to_value added for this note.
    model::note_to_value(n, arr);
    EXPECT_EQ(direct, model::write_json(arr[0]));
  }
}

}  // namespace
}  // namespace quorvane::api_routes
