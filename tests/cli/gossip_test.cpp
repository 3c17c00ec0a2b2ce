#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "../lib/lib_test_support.h"
#include "capture.h"
#include "cli/client_handlers.h"
#include "cli/gossip.h"
#include "fake_daemon.h"
#include "fleet/board.h"
#include "fleet/federation.h"
#include "model/json_record.h"

namespace quorvane::cli {
namespace {

namespace fs = std::filesystem;
using testing::capture;
using testing::FakeDaemon;
using testing::FakeReply;
using testing::FakeRequest;
using testing::ScopedEnv;

// A note from origin ORIGIN_B whose id is not on the local board, so the first pull merges it.
constexpr const char* kPeerNote = R"({"ts":5,"msg":"from b","id":"ORIGIN_B-5-1","origin":"ORIGIN_B"})";

// The fixed token peer-token must reach the peer as a Bearer authorization header.
std::string endpoint_json(const std::string& id, const std::string& label, const std::string& url) {
  return R"({"id":")" + id + R"(","label":")" + label + R"(","url":")" + url +
         R"(","token":"peer-token","cert_sha256":""})";
}

class Gossip : public ::testing::Test {
 protected:
  // Every test starts with exactly one local note, so a run that pulls nothing pushes one entry.
  void SetUp() override {
    fleet::set_blackboard_path_override(dir_.path() / "state" / "quorvane" / "blackboard.jsonl");
    model::Note mine = model::make_note(model::NoteKind::kNote, std::string("alice"), "from a");
    ASSERT_TRUE(fleet::append_note(std::move(mine)).ok());
  }
  void TearDown() override { fleet::set_blackboard_path_override(std::nullopt); }

  // Overwrites preferences.json with only these entries; an empty list configures no remotes.
  void endpoints(const std::vector<std::string>& items) {
    std::string list;
    for (const auto& i : items) list += (list.empty() ? "" : ",") + i;
    fs::create_directories(dir_.path() / "config" / "quorvane");
    std::ofstream(dir_.path() / "config" / "quorvane" / "preferences.json") << R"({"remote_endpoints":[)" << list
                                                                            << "]}";
  }
  testing::Captured run(std::vector<std::string> words) {
    return capture([&] { return gossip::run(words); });
  }
  std::string federation_text() const {
    std::ifstream f(dir_.path() / "state" / "quorvane" / "federation.json", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  lib::testing::TempDir dir_;
  // dir_ is declared before these members, so it already exists when their initializers read its
  // path.
  ScopedEnv config_{"XDG_CONFIG_HOME", (dir_.path() / "config").c_str()};
  ScopedEnv state_{"XDG_STATE_HOME", (dir_.path() / "state").c_str()};
};

// A peer that serves `pull` on GET and answers pushes with {"merged":N},
// N the number of entries pushed.
FakeDaemon::Handler peer(std::string pull, int pull_status = 200, int push_status = 200) {
  // Any method other than GET is treated as a push; an unparsable or non-object body reports
  // merged 0.
  return [=](const FakeRequest& r) {
    if (r.method == "GET") return FakeReply{pull_status, pull};
    auto v = model::parse_json_value(r.body);
    const std::size_t n = v.ok() && v->is_object() ? (*v)["entries"].size() : 0;
    return FakeReply{push_status, "{\"merged\":" + std::to_string(n) + "}"};
  };
}

TEST_F(Gossip, ExchangePullsLearnsAndPushesTheWholeBoard) {
  FakeDaemon b(peer(std::string(R"({"origin":"ORIGIN_B","next":1,"entries":[)") + kPeerNote + "]}"));
  endpoints({endpoint_json("e1", "lab", b.url())});
  const auto r = run({});
  EXPECT_EQ(r.code, 0);
  // pulled 1 is the peer's note; pushed 2 is the merged count the peer returned for the seeded
  // note plus the pulled one.
  EXPECT_EQ(r.out, "lab (ORIGIN_B): pulled 1 pushed 2\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(federation_text(), R"({"members":{"ORIGIN_B":"e1"}})");

  const auto reqs = b.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/blackboard");
  EXPECT_EQ(reqs[0].headers.at("authorization"), "Bearer peer-token");
  // The GET carries no content-type; the push declares JSON, a content-length equal to its body
  // and no Expect header.
  EXPECT_FALSE(reqs[0].has_header("content-type"));
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].headers.at("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(reqs[1].headers.at("content-length"), std::to_string(reqs[1].body.size()));
  EXPECT_FALSE(reqs[1].has_header("expect"));
  EXPECT_TRUE(reqs[1].body.starts_with("{\n  \"entries\": [\n    {\n      \"ts\": ")) << reqs[1].body;
  // The pushed board holds the pulled note too, in board order.
  const auto pushed = model::parse_json_value(reqs[1].body);
  ASSERT_TRUE(pushed.ok());
  ASSERT_EQ((*pushed)["entries"].size(), 2u);
  EXPECT_EQ((*pushed)["entries"][1]["id"], "ORIGIN_B-5-1");

  // A second run moves nothing new here.
  const auto again = run({"--pull-only"});
  // --pull-only adds just a GET, the third request, and pulls 0 because the peer's note is already
  // on the board.
  EXPECT_EQ(again.out, "lab (ORIGIN_B): pulled 0 pushed 0\n");
  EXPECT_EQ(b.requests().size(), 3u);
}

TEST_F(Gossip, PullReplyShapes) {
  const struct {
    const char* name;
    std::string pull;
    std::string line;
    std::string err;
  } cases[] = {
      {"not JSON", "<html>hello</html>", "lab: pulled 0 pushed 1", ""},
      {"origin not a string", R"({"origin":7,"entries":[]})", "lab: pulled 0 pushed 1", ""},
      {"one unreadable entry", std::string(R"({"origin":"B","entries":[{"ts":1},)") + kPeerNote + "]}",
       "lab (B): pulled 1 pushed 2", "gossip: lab: skipped 1 unreadable entries\n"},
      {"entries not an array", R"({"origin":"B","entries":{}})", "lab (B): pulled 0 pushed 1", ""},
  };
  // Unusable pull replies are not errors: a missing or non-string origin drops the parentheses,
  // and only entries that fail to parse are skipped, counted on stderr.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting the fixture and deleting the state directory restores the one-note board, so each
    // case pushes exactly 1.
    TearDown();
    fs::remove_all(dir_.path() / "state");
    SetUp();
    FakeDaemon b(peer(c.pull));
    endpoints({endpoint_json("e1", "lab", b.url())});
    const auto r = run({});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.line + "\n");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(b.requests().size(), 2u);
  }
}

TEST_F(Gossip, AReplyTooDeepToReadIsAnError) {
  // Two million levels: valid JSON that no reader should hold.
  const std::string deep = std::string(2000000, '[') + std::string(2000000, ']');
  const testing::RoomyRequests roomy;
  FakeDaemon b(peer(deep));
  endpoints({endpoint_json("e1", "lab", b.url())});
  const auto r = run({});
  // The failed read is code 1 and is reported on stdout in the peer's line.
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.out.starts_with("lab: read: recursion limit exceeded")) << r.out;
  EXPECT_EQ(b.requests().size(), 1u);  // nothing pushed after a pull that could not be read
}

// A peer with the real cap: a push of more than 5000 entries is refused
// with 413, a smaller one is merged by id.
struct CappedPeer {
  std::mutex mu;
  std::set<std::string> ids;
  std::string pull;
  std::vector<std::size_t> batch_sizes;

  FakeDaemon::Handler handler() {
    return [this](const FakeRequest& r) {
      if (r.method == "GET") return FakeReply{200, pull};
      auto v = model::parse_json_value(r.body);
      if (!v.ok()) return FakeReply{400, "{}"};
      const auto& entries = (*v)["entries"];
      std::lock_guard lock(mu);
      batch_sizes.push_back(entries.size());
      // The size is recorded before the cap is checked, so refused batches are seen by the test
      // too.
      if (entries.size() > 5000) return FakeReply{413, R"({"error":"batch too large"})"};
      std::size_t merged = 0;
      // merged counts only ids the peer did not already hold.
      for (const auto& e : entries) merged += ids.insert(e["id"].get<std::string>()).second ? 1 : 0;
      return FakeReply{200, "{\"merged\":" + std::to_string(merged) + "}"};
    };
  }
};

TEST_F(Gossip, TwoDisjointBoardsOfFiveThousandExchangeWhole) {
  std::vector<model::Note> mine;
  for (int i = 1; i < 5000; ++i) {  // with SetUp's note, 5000 here
    model::Note n = model::make_note(model::NoteKind::kNote, std::string("a"), "local " + std::to_string(i));
    n.id = "A-" + std::to_string(i);
    mine.push_back(std::move(n));
  }
  ASSERT_EQ(fleet::merge_notes(mine).value(), 4999u);
  CappedPeer p;
  p.pull = R"({"origin":"B","entries":[)";
  for (int i = 0; i < 5000; ++i) {
    const std::string id = "B-" + std::to_string(i);
    p.pull += (i ? "," : "") + std::string(R"({"ts":5,"msg":"remote","id":")") + id + "\"}";
    // The peer already holds its own ids, so echoing them back counts 0.
    p.ids.insert(id);
  }
  p.pull += "]}";
  FakeDaemon b(p.handler());
  endpoints({endpoint_json("e1", "lab", b.url())});
  const auto r = run({});
  EXPECT_EQ(r.code, 0) << r.out;
  // The merged board holds 10000 notes, but the peer already had 5000 of them, so the merged
  // counts it returns sum to 5000.
  EXPECT_EQ(r.out, "lab (B): pulled 5000 pushed 5000\n");
  EXPECT_EQ(fleet::read_board().size(), 10000u);
  EXPECT_EQ(p.ids.size(), 10000u);  // every note reached the peer
  // No batch above 5000 means the 10000-note board was split; a single push of it would have drawn
  // 413.
  for (const std::size_t n : p.batch_sizes) EXPECT_LE(n, 5000u);
  // Repeating moves nothing and is still a success.
  const auto again = run({});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, "lab (B): pulled 0 pushed 0\n");
}

TEST_F(Gossip, FailuresAndQuiet) {
  FakeDaemon ok(peer(R"({"origin":"B","entries":[]})"));
  FakeDaemon refusing(peer(R"({"entries":[]})", 200, 413));
  FakeDaemon broken(peer("", 500));
  std::string closed_url;
  {
    // gone is destroyed at the end of this block, so its URL no longer answers.
    FakeDaemon gone(peer(""));
    closed_url = gone.url();
  }
  endpoints({endpoint_json("e1", "good", ok.url()), endpoint_json("e2", "big", refusing.url()),
             endpoint_json("e3", "bad", broken.url()), endpoint_json("e4", "off", closed_url)});
  // -q prints only the failing peers, so good gets no line, and any failure makes the exit code 1.
  const auto quiet = run({"-q"});
  EXPECT_EQ(quiet.code, 1);
  std::istringstream lines(quiet.out);
  std::string line;
  std::vector<std::string> got;
  while (std::getline(lines, line)) got.push_back(line);
  ASSERT_EQ(got.size(), 3u) << quiet.out;
  EXPECT_EQ(got[0], "big: http status: 413 (the peer refused a batch as too large)");
  EXPECT_EQ(got[1], "bad: http status: 500");
  EXPECT_TRUE(got[2].starts_with("off: ")) << got[2];
  EXPECT_EQ(broken.requests().size(), 1u);  // no push after a failed pull

  const auto one = run({"--quiet", "--peer", "good"});
  EXPECT_EQ(one.code, 0);
  EXPECT_EQ(one.out, "");
}

// --peer matches a label or an id: "one" picks endpoint x by its label and the endpoint labelled
// two by its id, in list order, leaving three out.
TEST_F(Gossip, PeerSelection) {
  FakeDaemon a(peer("{}"));
  FakeDaemon b(peer("{}"));
  endpoints({endpoint_json("x", "one", a.url()), endpoint_json("one", "two", b.url()),
             endpoint_json("y", "three", b.url())});
  const auto both = run({"--peer", "one", "--pull-only"});
  EXPECT_EQ(both.code, 0);
  EXPECT_EQ(both.out, "one: pulled 0 pushed 0\ntwo: pulled 0 pushed 0\n");
  for (const auto& req : b.requests()) EXPECT_EQ(req.method, "GET");

  const auto none = run({"--peer", "nope"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "gossip: no endpoint matching nope\n");

  // No remotes at all is exit 0 with a hint, but any --peer then fails with 1.
  endpoints({});
  const auto empty = run({});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "(no remotes configured \u2014 `quorvane remote add \u2026` first)\n");
  EXPECT_EQ(run({"--peer", "x"}).code, 1);
}

// parse_reply_json rejects non-JSON and a second value after the first; read_merged_count accepts
// only a non-negative integer merged inside an object; the peer line puts the origin in
// parentheses, and an error replaces both counts and origin.
TEST(GossipHelpers, RepliesAndLines) {
  EXPECT_FALSE(gossip::parse_reply_json("nope").has_value());
  EXPECT_FALSE(gossip::parse_reply_json("{} {}").has_value());
  const struct {
    const char* body;
    std::optional<std::uint64_t> merged;
  } cases[] = {{R"({"merged":3})", 3}, {R"({"merged":-1})", std::nullopt}, {R"({"merged":1.5})", std::nullopt},
               {R"({"merged":"3"})", std::nullopt}, {R"([3])", std::nullopt}, {R"({})", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(gossip::read_merged_count(*gossip::parse_reply_json(c.body)), c.merged);
  }
  gossip::GossipReport r;
  r.label = "lab";
  r.pulled = 2;
  EXPECT_EQ(gossip::gossip_peer_line(r), "lab: pulled 2 pushed 0");
  r.origin = "B";
  EXPECT_EQ(gossip::gossip_peer_line(r), "lab (B): pulled 2 pushed 0");
  r.error = "boom";
  EXPECT_EQ(gossip::gossip_peer_line(r), "lab: boom");
}

}  // namespace
}  // namespace quorvane::cli
