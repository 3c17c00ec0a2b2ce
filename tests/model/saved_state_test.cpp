/*
 * Tests the JSON reading and writing of saved tab state. saved_state_from_json turns text into a
 * SavedState that holds typed tabs and, in tab_values, each tab's value exactly as it was read.
 * saved_state_to_json writes the state back in pretty layout and can append kept raw tab values
 * after the records. TabState is also read and written on its own through read_json and
 * write_json, in object form or positional array form. The tests cover fresh v4 ids, null and type
 * rules per field, the writer omitting defaults, and round trips that must reproduce equal values.
 */
#include "model/saved_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "model/uuid.h"

namespace quorvane::model {
namespace {

// Collapses a parse result into "ok" or the full error message, position suffix included, so error
// cases compare as whole strings.
std::string err(std::string_view text) {
  auto r = saved_state_from_json(text);
  return r.ok() ? std::string("ok") : r.error().message;
}

// Same as err, but reads a single TabState instead of a whole saved state.
std::string tab_err(std::string_view text) {
  auto r = read_json<TabState>(text);
  return r.ok() ? std::string("ok") : r.error().message;
}

// Checks the 36-character lowercase hex layout with dashes at 8, 13, 18 and 23, version digit '4'
// at index 14 and one of 8, 9, a or b at index 19. The size ASSERT returns from the helper, so a
// short string is never indexed past its end.
void expect_uuid_v4(const std::string& id) {
  ASSERT_EQ(id.size(), 36u) << id;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-') << id;
    } else {
      EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
    }
  }
  EXPECT_EQ(id[14], '4') << id;
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
}

TEST(Uuid, VersionFourLayout) {
  std::string a = new_uuid_v4();
  expect_uuid_v4(a);
  // Two successive ids must differ, which shows the generator is not constant.
  EXPECT_NE(a, new_uuid_v4());
}

TEST(SavedState, EmptyList) {
  auto r = saved_state_from_json(R"({"tabs":[],"active":0})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->tabs.empty());
  // An empty list is written inline as [] at two-space indentation, and an unset windowed produces
  // no member.
  EXPECT_EQ(saved_state_to_json(*r), "{\n  \"tabs\": [],\n  \"active\": 0\n}");
}

// Where a tab's files lie: its name unless the list says otherwise in a
// member of its own, written only when it does; a list without the member
// reads as before.
TEST(SavedState, FilesNameIsWrittenOnlyWhereTheFilesAreElsewhere) {
  auto r = saved_state_from_json(
      R"({"tabs":[{"id":"a","name":"x","cwd":null},{"id":"b","name":"x","cwd":null,"files_name":"y"}],"active":0})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  // The first tab has no files_name member, so the field stays unset and files_name_of falls back
  // to the tab's name "x".
  EXPECT_EQ(r->tabs[0].files_name, std::nullopt);
  EXPECT_EQ(files_name_of(r->tabs[0]), "x");
  EXPECT_EQ(files_name_of(r->tabs[1]), "y");
  // files_name_in applies the same fallback to the raw value kept in tab_values, without a rebuilt
  // record.
  EXPECT_EQ(files_name_in(r->tab_values[1]), "y");
  EXPECT_EQ(files_name_in(r->tab_values[0]), "x");
  const std::string text = saved_state_to_json(*r);
  // find equal to rfind means the key occurs at most once; the next check shows it is the second
  // tab's "y", and the first tab writes no such member.
  EXPECT_EQ(text.find("files_name"), text.rfind("files_name"));
  EXPECT_NE(text.find(R"("files_name": "y")"), std::string::npos) << text;
  auto again = saved_state_from_json(text);
  ASSERT_TRUE(again.ok());
  // The round trip gives an equal state even though the ids were given rather than generated.
  EXPECT_EQ(*again, *r);
  // The array form may end before it, or carry it last.
  auto arr = saved_state_from_json(R"([[["a","x",null]],0])");
  ASSERT_TRUE(arr.ok()) << arr.error().message;
  // A three-element tab array ends before files_name, so the name is used.
  EXPECT_EQ(files_name_of(arr->tabs[0]), "x");
}

// A tab without an id gets a new random v4 id on every read, so the same text read twice yields
// different ids.
TEST(SavedState, TabWithOnlyNameGetsFreshId) {
  const char* text = R"({"tabs":[{"name":"a"}],"active":0,"windowed":true})";
  auto r = saved_state_from_json(text);
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->tabs.size(), 1u);
  const TabState& t = r->tabs[0];
  expect_uuid_v4(t.id);
  // colors_enabled defaults to true when the member is absent.
  EXPECT_TRUE(t.colors_enabled);
  EXPECT_TRUE(r->windowed);
  // A default TabState with only id and name filled compares equal, which shows every other field
  // took its default.
  TabState want;
  want.id = t.id;
  want.name = "a";
  EXPECT_EQ(t, want);
  auto again = saved_state_from_json(text);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->tabs[0].id, t.id);
  // windowed is never written; id, name and cwd always are.
  EXPECT_EQ(saved_state_to_json(*r), "{\n  \"tabs\": [\n    {\n      \"id\": \"" + t.id +
                                         "\",\n      \"name\": \"a\",\n      \"cwd\": null\n    }\n"
                                         "  ],\n  \"active\": 0\n}");
}

// Each error message ends with the position where it was detected. For example, the missing `name`
// is reported at column 42, the closing brace of the second tab, and the duplicate `id` at column
// 23, the closing quote of the repeated key.
TEST(SavedState, Errors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"tabs":[{"id":"x","name":"a"},{"cwd":"/"}],"active":0})", "missing field `name` at line 1 column 42"},
      {R"({"tabs":[{"id":"x","id":"y","name":"a"}],"active":0})", "duplicate field `id` at line 1 column 23"},
      {R"({"tabs":[]})", "missing field `active` at line 1 column 11"},
      {R"({"active":0})", "missing field `tabs` at line 1 column 12"},
      {R"({"tabs":[],"active":-1})", "invalid value: integer `-1`, expected usize at line 1 column 22"},
      {"[]", "invalid length 0, expected struct SavedState with 3 elements at line 1 column 2"},
      {"[[]]", "invalid length 1, expected struct SavedState with 3 elements at line 1 column 4"},
      {"\"x\"", "invalid type: string \"x\", expected struct SavedState at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.text), c.error) << c.text;
  // The array form is [tabs, active, windowed], and two elements are enough; windowed then
  // defaults to false.
  auto arr = saved_state_from_json(R"([[],3])");
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->active, 3u);
  EXPECT_FALSE(arr->windowed);
}

// The first list holds optional fields that accept null; the second holds fields that have no null
// state and reject it with a kind-specific message.
TEST(TabState, NullAndKindRules) {
  for (const char* key : {"cwd", "last_used_at", "output", "uptime_secs", "energy_wh", "tokens",
                          "agent_session_id", "agent_kind", "agent_plan_mode", "pinned_cols",
                          "pinned_rows", "bg_color", "badge", "schedule", "ssh_agent"}) {
    EXPECT_EQ(tab_err(std::string(R"({"name":"n",")") + key + "\":null}"), "ok") << key;
  }
  struct Case {
    const char* key;
    const char* expected;
  } fails[] = {
      {"id", "a string"},          {"name", "a string"},       {"share_token_rw", "a string"},
      {"share_token_ro", "a string"}, {"colors_enabled", "a boolean"}, {"agent_daemon", "a boolean"},
      {"locked", "a boolean"},     {"net_disabled", "a boolean"}, {"tab_env", "a map"},
      {"meta", "a map"},           {"net_allow_presets", "a sequence"},
      {"net_allow_domains", "a sequence"}, {"net_allow_cidrs", "a sequence"},
      {"limits", "struct TabResourceLimits"},
  };
  for (const auto& f : fails) {
    // The null member comes first and "name" follows, so the error is raised by the null itself
    // and not by a missing name.
    std::string text = std::string(R"({")") + f.key + R"(":null,"name":"n"})";
    // The message is cut before " at line" so that only the kind check is compared, not the
    // column.
    EXPECT_EQ(tab_err(text).substr(0, tab_err(text).find(" at line")),
              std::string("invalid type: null, expected ") + f.expected)
        << f.key;
  }
  // pinned_cols is a u16 and 70000 exceeds 65535; last_used_at is a u64 and rejects negatives.
  EXPECT_EQ(tab_err(R"({"name":"n","pinned_cols":70000})"),
            "invalid value: integer `70000`, expected u16 at line 1 column 31");
  EXPECT_EQ(tab_err(R"({"name":"n","last_used_at":-1})"),
            "invalid value: integer `-1`, expected u64 at line 1 column 29");
  // Nested tokens and schedule objects need all of their members.
  EXPECT_EQ(tab_err(R"({"name":"n","tokens":{"input":1}})"),
            "missing field `output` at line 1 column 32");
  EXPECT_EQ(tab_err(R"({"name":"n","schedule":{"rule":"24/7"}})"),
            "missing field `tz` at line 1 column 38");
}

// Unknown keys are skipped even when they nest objects and arrays, and a repeated map key keeps
// its last value, "2".
TEST(TabState, ReadsThroughUnknownKeysAndRepeatedMapKeys) {
  auto r = read_json<TabState>(
      R"({"id":"x","name":"n","title":{"deep":[1,2]},"tab_env":{"A":"1","A":"2"},"uptime_secs":12})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->tab_env.at("A"), "2");
  EXPECT_EQ(r->uptime_secs, 12.0);
  // Compact output follows the fixed field order id, name, cwd, uptime_secs, tab_env; uptime_secs
  // is a double, so 12 is written as 12.0.
  EXPECT_EQ(write_json(*r), R"({"id":"x","name":"n","cwd":null,"uptime_secs":12.0,"tab_env":{"A":"2"}})");
}

// Each tab's value is kept as the text gave it, for tabs written back
// without being rebuilt; it plays no part in comparisons.
TEST(SavedState, TabValuesAsRead) {
  const std::string a = R"({"name":"a","z":{"deep":[1,-2,1.5]},"id":"i","locked":false,"uptime_secs":12})";
  const std::string b = R"(["j","b",null])";
  auto r = saved_state_from_json(R"({"tabs":[)" + a + "," + b + R"(],"active":1})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->tab_values.size(), 2u);
  // Raw values keep the input's key order, its unknown keys and its number forms, and an
  // array-form tab stays an array.
  EXPECT_EQ(write_json_value(r->tab_values[0]), a);
  EXPECT_EQ(write_json_value(r->tab_values[1]), b);
  SavedState without = *r;
  without.tab_values.clear();
  // tab_values is left out of equality, so clearing it does not change the comparison.
  EXPECT_EQ(without, *r);

  // The array form of the state fills tab_values as well.
  auto arr = saved_state_from_json(R"([[{"name":"n","k":1}],0])");
  ASSERT_TRUE(arr.ok()) << arr.error().message;
  ASSERT_EQ(arr->tab_values.size(), 1u);
  EXPECT_EQ(write_json_value(arr->tab_values[0]), R"({"name":"n","k":1})");

  // Written after the records, as they are.
  SavedState live;
  live.tabs.resize(1);
  live.tabs[0].id = "l";
  live.tabs[0].name = "live";
  // The live records are written first and the kept values follow, so reading back gives three
  // values: the live tab as the writer produced it, then a and b unchanged.
  const std::string text = saved_state_to_json(live, r->tab_values);
  auto back = saved_state_from_json(text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  ASSERT_EQ(back->tab_values.size(), 3u);
  EXPECT_EQ(write_json_value(back->tab_values[0]), R"({"id":"l","name":"live","cwd":null})");
  EXPECT_EQ(write_json_value(back->tab_values[1]), a);
  EXPECT_EQ(write_json_value(back->tab_values[2]), b);
  // An empty kept list gives the same text as the one-argument writer.
  EXPECT_EQ(saved_state_to_json(live, {}), saved_state_to_json(live));
  // rfind with position 0 only matches at the start, so this checks that the text begins with the
  // live tab.
  EXPECT_EQ(text.rfind("{\n  \"tabs\": [\n    {\n      \"id\": \"l\"", 0), 0u) << text;

  // A kept tab is written as the writer would have written its record.
  TabState ta, tb;
  ta.id = "a";
  ta.name = "first";
  ta.cwd = "/w";
  ta.net_allow_domains = {"example.org"};
  tb.id = "b";
  tb.name = "second";
  tb.uptime_secs = 1.5;
  tb.locked = true;
  SavedState two, only_a, only_b;
  two.tabs = {ta, tb};
  two.active = 1;
  only_a.tabs = {ta};
  // active is written as given and is not checked against the tab count, so only_a keeps 1 to
  // match two.
  only_a.active = 1;
  only_b.tabs = {tb};
  auto kept = saved_state_from_json(saved_state_to_json(only_b));
  ASSERT_TRUE(kept.ok()) << kept.error().message;
  // Writing tb's kept raw value after only_a's record must produce exactly what writing both
  // records would, which shows that kept values are emitted in the writer's own layout.
  EXPECT_EQ(saved_state_to_json(only_a, kept->tab_values), saved_state_to_json(two));
}

// The tab array form has 29 positions and needs at least id, name and cwd; the length error is
// reported at the closing bracket.
TEST(TabState, ArrayForm) {
  EXPECT_EQ(tab_err(R"(["i","n"])"),
            "invalid length 2, expected struct TabState with 29 elements at line 1 column 9");
  EXPECT_EQ(tab_err(R"(["i"])"),
            "invalid length 1, expected struct TabState with 29 elements at line 1 column 5");
  EXPECT_EQ(tab_err(R"([])"),
            "invalid length 1, expected struct TabState with 29 elements at line 1 column 2");
  auto r = read_json<TabState>(R"(["i","n",null])");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_FALSE(r->cwd);
  EXPECT_TRUE(r->colors_enabled);
  // Position 3 is last_used_at and position 8 is colors_enabled, which here overrides its default
  // of true.
  auto more = read_json<TabState>(R"(["i","n","/w",5,null,null,null,null,false])");
  ASSERT_TRUE(more.ok()) << more.error().message;
  EXPECT_EQ(more->last_used_at, 5u);
  EXPECT_FALSE(more->colors_enabled);
}

// With only defaults set, just id, name and cwd are written; cwd is written as null, and the empty
// name is still written.
TEST(TabState, WriterOmitsDefaults) {
  TabState t;
  t.id = "i";
  t.name = "";
  EXPECT_EQ(write_json(t), R"({"id":"i","name":"","cwd":null})");

  t.cwd = "/w";
  t.colors_enabled = false;
  t.agent_plan_mode = false;
  t.agent_daemon = true;
  t.locked = true;
  t.net_disabled = true;
  // meta is emitted sorted by key, so "a" comes before "z".
  t.meta = {{"z", "1"}, {"a", "2"}};
  t.share_token_ro = "ro";
  // Preset lists keep repeats and order.
  t.net_allow_presets = {NetPreset::kCloudflare, NetPreset::kCloudflare};
  t.net_allow_domains = {"example.com"};
  t.tokens = TokenUsage{1, 2};
  t.schedule = TabSchedule{"Mo-Fr 09:00-17:00", "UTC"};
  t.limits.memory_max = "8G";
  // A present but empty ssh_agent is written as {}, which keeps it distinct from absent.
  t.ssh_agent = SshAgentConfig{};
  // A non-finite double cannot be expressed as a JSON number, so it is written as null.
  t.energy_wh = std::numeric_limits<double>::infinity();
  std::string text = write_json(t);
  EXPECT_EQ(text,
            R"({"id":"i","name":"","cwd":"/w","energy_wh":null,"tokens":{"input":1,"output":2},)"
            R"("colors_enabled":false,"agent_plan_mode":false,"agent_daemon":true,"meta":{"a":"2","z":"1"},)"
            R"("share_token_ro":"ro","locked":true,"net_disabled":true,)"
            R"("net_allow_presets":["cloudflare","cloudflare"],"net_allow_domains":["example.com"],)"
            R"("schedule":{"rule":"Mo-Fr 09:00-17:00","tz":"UTC"},"limits":{"memory_max":"8G"},"ssh_agent":{}})");
  auto back = read_json<TabState>(text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  TabState want = t;
  // false is written for colors_enabled and agent_plan_mode because the first differs from its
  // default of true and the second is optional, so an explicit false is kept.
  want.energy_wh.reset();  // a non-finite value comes back as absent
  EXPECT_EQ(*back, want);
}

}  // namespace
}  // namespace quorvane::model
