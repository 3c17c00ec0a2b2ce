/*
 * Checks the readers for the tab listing and the fleet graph against fixed texts and exact error
 * messages. tabs_result reads each body once as whole text and again through ChunkSource at
 * several step sizes, and flags any difference. It returns the whole-text outcome as one string,
 * so a case table can hold successes and errors side by side. The graph tests write graphs to
 * fixed text and read them back in object and array form. They expect unset optional keys to stay
 * out of the written text.
 */
#include "model/fleet_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "model/tabs_response.h"
#include "chunk_source.h"

namespace quorvane::model {
namespace {

// Gives "ok N" with the tab count, or else the error message. Step 1 feeds one byte per read, step
// 3 cuts keys and numbers mid-token, and step 4096 hands the short bodies used here over in a
// single read.
std::string tabs_result(const std::string& body) {
  std::string whole;
  auto r = tabs_response_from_json(body);
  whole = r.ok() ? "ok " + std::to_string(r->tabs.size()) : r.error().message;
  for (std::size_t step : {1u, 3u, 4096u}) {
    testing::ChunkSource src(body, step);
    auto s = read_tabs_response(src);
    std::string streamed = s.ok() ? "ok " + std::to_string(s->tabs.size()) : s.error().message;
    // The success text and the error text, position included, must both match for every step.
    EXPECT_EQ(streamed, whole) << "step " << step << ": " << body;
  }
  return whole;
}

TEST(TabsResponse, FullDaemonForm) {
  // Keys that TabInfo does not hold (host, power, version, cwd, preview, meters, tokens, dns) are
  // skipped whatever their value, including nested objects, arrays and null.
  const std::string body = R"({
  "host": "box",
  "power": {"watts": 12.5, "battery": null},
  "tabs": [
    {
      "index": 0, "id": "3f2a", "name": "Terminal 1", "cwd": "/home/u",
      "preview": ["$ ls", "a b"], "meters": {"cpu": 0.25, "net": [1, 2]},
      "tokens": {"input": 1, "output": 2}, "dns": [],
      "agent_state": null, "output_crc": 4294967295
    },
    {
      "index": 1, "id": "9b1c", "name": "agent", "agent_state": "thinking",
      "agent_kind": "claude", "agent_session_id": "s-1", "output_crc": 0, "dns": ["a.example"]
    }
  ],
  "version": "x"
})";
  // Step 2 splits nearly every key, string and number across two reads.
  testing::ChunkSource src(body, 2);
  auto r = read_tabs_response(src);
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->tabs.size(), 2u);
  // output_crc 4294967295 is the largest u32 and is accepted. The null agent_state and the absent
  // agent_kind of tab 0 both compare equal to an empty member.
  EXPECT_EQ(r->tabs[0], (TabInfo{"3f2a", "Terminal 1", {}, {}, {}, 4294967295u}));
  EXPECT_EQ(r->tabs[1], (TabInfo{"9b1c", "agent", "thinking", "claude", "s-1", 0u}));
}

// The array form of TabsResponse has one element, the tab list. A tab in array form may stop after
// its two required elements but not before, so ["a"] fails with length 1 against six. Columns
// count the bytes consumed on the line: {"tabs":[],"tabs" is 17 bytes, so the duplicate is
// reported just after the second key. For {"tabs":{}}, column 8 is the byte before the `{`.
TEST(TabsResponse, Results) {
  struct Case {
    const char* body;
    const char* result;
  } cases[] = {
      {R"({"tabs":[]})", "ok 0"},
      {R"([[["a","b"],{"id":"c","name":"d"}]])", "ok 2"},
      {R"({"tabs":null})", "invalid type: null, expected a sequence at line 1 column 12"},
      {R"({"tabs":{}})", "invalid type: map, expected a sequence at line 1 column 8"},
      {R"({})", "missing field `tabs` at line 1 column 2"},
      {R"({"tabs":[],"tabs":[]})", "duplicate field `tabs` at line 1 column 17"},
      {R"({"tabs":[["a"]]})", "invalid length 1, expected struct TabInfo with 6 elements at line 1 column 14"},
      {R"({"tabs":[{"name":"x"}]})", "missing field `id` at line 1 column 21"},
      {R"({"tabs":[{"id":"x"}]})", "missing field `name` at line 1 column 19"},
      {R"({"tabs":[{"id":"a","name":"b","output_crc":-1}]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 45"},
      {R"({"tabs":[{"id":"a","name":"b","output_crc":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 53"},
      {R"([])", "invalid length 0, expected struct TabsResponse with 1 element at line 1 column 2"},
      {R"("tabs")", "invalid type: string \"tabs\", expected struct TabsResponse at line 1 column 6"},
      {R"({"tabs":[)", "EOF while parsing a list at line 1 column 9"},
  };
  // Every case also goes through the chunked reads inside tabs_result.
  for (const auto& c : cases) EXPECT_EQ(tabs_result(c.body), c.result) << c.body;
}

TEST(Graph, EmptyGraph) {
  // An empty graph still writes both keys, each with an empty array.
  EXPECT_EQ(graph_to_json(Graph{}), R"({"nodes":[],"edges":[]})");
  auto r = graph_from_json(R"({"nodes":[],"edges":[]})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, Graph{});
}

TEST(Graph, NodeRoundTripByteForByte) {
  // Keys come in the order id, kind, label, status, uuid. status and uuid are written only when
  // set, so reading and then writing reproduces this text exactly.
  const std::string text =
      R"({"nodes":[{"id":"host:x","kind":"host","label":"x"},)"
      R"({"id":"agent:a","kind":"agent","label":"a","status":"thinking","uuid":"u-1"},)"
      R"({"id":"task:1","kind":"task","label":"t","uuid":"u"}],"edges":[]})";
  auto r = graph_from_json(text);
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->nodes.size(), 3u);
  EXPECT_FALSE(r->nodes[0].status);
  EXPECT_FALSE(r->nodes[0].uuid);
  EXPECT_FALSE(r->nodes[2].status);
  EXPECT_EQ(graph_to_json(*r), text);
}

TEST(Graph, EdgeOptionalKeys) {
  Graph g;
  // An optional that holds false or 0 is still written, while {} leaves its key out, as the
  // expected text below shows.
  g.edges.push_back(Edge{"agent:a", "task:1", "works_on", {}, false, 0u});
  g.edges.push_back(Edge{"agent:a", "host:x", "runs_on", {}, {}, {}});
  g.edges.push_back(Edge{"agent:b", "task:1", "bid", "5", {}, {}});
  const std::string text = graph_to_json(g);
  EXPECT_EQ(text, R"({"nodes":[],"edges":[)"
                  R"({"from":"agent:a","to":"task:1","kind":"works_on","leased":false,"expires_in_ms":0},)"
                  R"({"from":"agent:a","to":"host:x","kind":"runs_on"},)"
                  R"({"from":"agent:b","to":"task:1","kind":"bid","label":"5"}]})");
  auto back = graph_from_json(text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, g);
}

TEST(Graph, Reads) {
  // The graph here is a two-element array of nodes, then edges. A node or edge in array form may
  // end early because its trailing members are optional. "leased":null reads as unset, and the
  // unknown key "w" is skipped along with its nested value.
  auto r = graph_from_json(
      R"([[["n","host","l"],["m","agent","k",null,"u"]],)"
      R"([["a","b","peer"],{"from":"c","to":"d","kind":"home","leased":null,"w":[{}]},)"
      R"(["e","f","works_on",null,true,18446744073709551615]]])");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->nodes[1], (Node{"m", "agent", "k", {}, "u"}));
  EXPECT_EQ(r->edges[0], (Edge{"a", "b", "peer", {}, {}, {}}));
  EXPECT_EQ(r->edges[1], (Edge{"c", "d", "home", {}, {}, {}}));
  // 18446744073709551615, the largest u64, fits expires_in_ms.
  EXPECT_EQ(r->edges[2], (Edge{"e", "f", "works_on", {}, true, 18446744073709551615u}));
}

TEST(Graph, ReadErrors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"nodes":[],"edges":[{"from":"a","to":"b","kind":"k","expires_in_ms":-1}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 71"},
      {R"({"nodes":[],"edges":[{"from":"a","to":"b","kind":"k","expires_in_ms":1.5}]})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 72"},
      {R"({"nodes":[],"edges":[{"from":"a","to":"b","kind":"k","leased":"yes"}]})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 67"},
      {R"({"edges":[]})", "missing field `nodes` at line 1 column 12"},
      {R"({})", "missing field `nodes` at line 1 column 2"},
      {R"({"nodes":[]})", "missing field `edges` at line 1 column 12"},
      {R"({"nodes":[{}],"edges":[]})", "missing field `id` at line 1 column 12"},
      {R"({"nodes":[{"id":"a"}],"edges":[]})", "missing field `kind` at line 1 column 20"},
      {R"({"nodes":[{"id":"a","kind":"k"}],"edges":[]})", "missing field `label` at line 1 column 31"},
      {R"({"nodes":[],"edges":[{}]})", "missing field `from` at line 1 column 23"},
      {R"({"nodes":[],"edges":[{"from":"a"}]})", "missing field `to` at line 1 column 33"},
      {R"({"nodes":[],"edges":[{"from":"a","to":"b"}]})", "missing field `kind` at line 1 column 42"},
      {R"({"nodes":[["a","b"]],"edges":[]})",
       "invalid length 2, expected struct Node with 5 elements at line 1 column 19"},
      {R"({"nodes":[],"edges":[["a","b"]]})",
       "invalid length 2, expected struct Edge with 6 elements at line 1 column 30"},
      {R"([[]])", "invalid length 1, expected struct Graph with 2 elements at line 1 column 4"},
      {R"({"nodes":[["a","b","c",null,null,null]],"edges":[]})", "trailing characters at line 1 column 34"},
      {R"(null)", "invalid type: null, expected struct Graph at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = graph_from_json(c.text);
    // A read that wrongly succeeds shows up as "ok" against the expected message.
    EXPECT_EQ(r.ok() ? std::string("ok") : r.error().message, c.error) << c.text;
  }
}

}  // namespace
}  // namespace quorvane::model
