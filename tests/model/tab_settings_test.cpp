/*
 * Tests the JSON form of tab settings types: resource limits, network presets, schedules, SSH
 * agent config, token counts, folder styles and remote endpoints. Each is read through read_json,
 * in object form or positional array form where tested, and written through write_json. Optional
 * members read null as absent and are not written, while required ones fail with positioned
 * messages. Member writers such as write_tokens_field and write_limits_field add a named member to
 * an object already opened on a JsonWriter, between begin_object and end_object.
 */
#include "model/tab_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "model/remote_endpoint.h"

namespace quorvane::model {
namespace {

// Same collapse to "ok" or the error message, generic over the type that is read.
template <class T>
std::string err(std::string_view text) {
  auto r = read_json<T>(text);
  return r.ok() ? std::string("ok") : r.error().message;
}

// All three limits are optional; empty() is true when none is set, and the writer then emits {}.
TEST(TabResourceLimits, ReadsAndWritesOnlyWhatIsSet) {
  auto empty = read_json<TabResourceLimits>("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(write_json(*empty), "{}");

  auto mem = read_json<TabResourceLimits>(R"({"memory_max":"8G","cpu_quota_percent":null})");
  ASSERT_TRUE(mem.ok()) << mem.error().message;
  EXPECT_EQ(mem->memory_max, "8G");
  EXPECT_FALSE(mem->cpu_quota_percent);
  // A null cpu_quota_percent reads as absent and is not written back.
  EXPECT_EQ(write_json(*mem), R"({"memory_max":"8G"})");

  // Array positions are memory_max, cpu_quota_percent and tasks_max.
  auto arr = read_json<TabResourceLimits>(R"([null,50])");
  ASSERT_TRUE(arr.ok()) << arr.error().message;
  EXPECT_EQ(arr->cpu_quota_percent, 50u);
  EXPECT_FALSE(arr->tasks_max);

  // The largest u32 and u64 values are accepted.
  EXPECT_EQ(err<TabResourceLimits>(R"({"cpu_quota_percent":4294967295})"), "ok");
  EXPECT_EQ(err<TabResourceLimits>(R"({"tasks_max":18446744073709551615})"), "ok");
}

TEST(TabResourceLimits, Errors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"memory_max":8})", "invalid type: integer `8`, expected a string at line 1 column 15"},
      {R"({"cpu_quota_percent":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 31"},
      {R"({"cpu_quota_percent":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 23"},
      {R"({"tasks_max":1e3})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 16"},
      {"null", "invalid type: null, expected struct TabResourceLimits at line 1 column 4"},
      {"[null,null,null,null]", "trailing characters at line 1 column 17"},
  };
  for (const auto& c : cases) EXPECT_EQ(err<TabResourceLimits>(c.text), c.error) << c.text;
}

// A preset reads from a string or from a one-key object with a null value. Matching is
// case-sensitive and exact, and the error lists both accepted words.
TEST(NetPreset, ListsKeepOrderAndRepeats) {
  auto r = read_json<std::vector<NetPreset>>(R"(["cloudflare",{"claude-code":null},"cloudflare"])");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, (std::vector<NetPreset>{NetPreset::kCloudflare, NetPreset::kClaudeCode,
                                        NetPreset::kCloudflare}));
  EXPECT_EQ(write_json(*r), R"(["cloudflare","claude-code","cloudflare"])");
  EXPECT_EQ(err<std::vector<NetPreset>>(R"(["Cloudflare"])"),
            "unknown variant `Cloudflare`, expected `claude-code` or `cloudflare` at line 1 column 13");
  EXPECT_EQ(err<std::vector<NetPreset>>(R"(["claude-cod"])"),
            "unknown variant `claude-cod`, expected `claude-code` or `cloudflare` at line 1 column 13");
  EXPECT_EQ(err<std::vector<NetPreset>>("null"), "invalid type: null, expected a sequence at line 1 column 4");
  EXPECT_EQ(net_preset_word(NetPreset::kClaudeCode), "claude-code");
}

TEST(TabSchedule, RequiredTexts) {
  // The rule text is kept untrimmed, and writing orders rule before tz regardless of input order.
  auto r = read_json<TabSchedule>(R"({"tz":"Europe/Berlin","rule":" Mo-Fr 09:00-18:00 "})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->rule, " Mo-Fr 09:00-18:00 ");
  EXPECT_EQ(write_json(*r), R"({"rule":" Mo-Fr 09:00-18:00 ","tz":"Europe/Berlin"})");
  EXPECT_EQ(err<TabSchedule>(R"({"rule":"24/7"})"), "missing field `tz` at line 1 column 15");
  EXPECT_EQ(err<TabSchedule>(R"({})"), "missing field `rule` at line 1 column 2");
  EXPECT_EQ(err<TabSchedule>(R"({"rule":null,"tz":"UTC"})"),
            "invalid type: null, expected a string at line 1 column 12");
  EXPECT_EQ(err<TabSchedule>(R"(["24/7"])"),
            "invalid length 1, expected struct TabSchedule with 2 elements at line 1 column 8");
  EXPECT_EQ(err<TabSchedule>(R"(["24/7","UTC"])"), "ok");
  // An optional schedule reads null as absent, while a bare schedule rejects a null rule.
  EXPECT_EQ(err<std::optional<TabSchedule>>("null"), "ok");
}

// {} gives a present config without a key, distinct from null, which gives no config; the empty
// array form is accepted too.
TEST(SshAgentConfig, EmptyObjectIsAnAgentWithoutKey) {
  auto r = read_json<std::optional<SshAgentConfig>>("{}");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  EXPECT_FALSE((*r)->key);
  EXPECT_EQ(write_json(**r), "{}");
  auto k = read_json<SshAgentConfig>(R"(["~/.ssh/id"])");
  ASSERT_TRUE(k.ok());
  // The one-element array fills key.
  EXPECT_EQ(write_json(*k), R"({"key":"~/.ssh/id"})");
  EXPECT_EQ(err<SshAgentConfig>("[]"), "ok");
  auto none = read_json<std::optional<SshAgentConfig>>("null");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

// Both counts are required in either form.
TEST(TokenUsage, BothRequired) {
  EXPECT_EQ(err<TokenUsage>(R"({"input":1})"), "missing field `output` at line 1 column 11");
  EXPECT_EQ(err<TokenUsage>(R"({})"), "missing field `input` at line 1 column 2");
  EXPECT_EQ(err<TokenUsage>(R"([1])"),
            "invalid length 1, expected struct TokenUsage with 2 elements at line 1 column 3");
  EXPECT_EQ(write_json(TokenUsage{3, 4}), R"({"input":3,"output":4})");
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  // write_tokens_field names the member "tokens", so it must run between begin_object and
  // end_object.
  write_tokens_field(w, TokenUsage{1, 2});
  w.end_object();
  EXPECT_EQ(out, R"({"tokens":{"input":1,"output":2}})");
}

// A repeated path replaces the earlier style as a whole, so "/b" loses its color. Output is sorted
// by path, and null members are dropped.
TEST(FolderStyle, MapKeepsLaterPathAndDropsNulls) {
  auto r = read_json<FolderStyleMap>(
      R"({"/b":{"color":"#000000"},"/a":{"color":null,"badge":"x"},"/b":{"badge":"y"}})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(r->at("/b"), (FolderStyle{std::nullopt, "y"}));
  EXPECT_EQ(write_json(*r), R"({"/a":{"badge":"x"},"/b":{"badge":"y"}})");
  EXPECT_EQ(write_json(FolderStyle{}), "{}");
  EXPECT_EQ(err<FolderStyleMap>("null"), "invalid type: null, expected a map at line 1 column 4");
  // The array form of FolderStyle has two positions, color and badge, so a third fails at column
  // 16.
  EXPECT_EQ(err<FolderStyle>(R"(["#112233","b","c"])"), "trailing characters at line 1 column 16");
}

TEST(MemberWriters, PrettyLayout) {
  std::string out;
  JsonWriter w(out, JsonStyle::kPretty);
  w.begin_object();
  // The unset tasks_max is skipped, and nested members indent by two more spaces per level.
  write_limits_field(w, "limits", TabResourceLimits{"1G", 50, {}});
  write_net_presets_field(w, "net_allow_presets", {NetPreset::kCloudflare});
  w.end_object();
  EXPECT_EQ(out,
            "{\n  \"limits\": {\n    \"memory_max\": \"1G\",\n    \"cpu_quota_percent\": 50\n  },\n"
            "  \"net_allow_presets\": [\n    \"cloudflare\"\n  ]\n}");
}

// The JSON key "token" fills relay_token. token and cert_sha256 must be present but may be empty,
// autoconnect defaults to false yet is written even when false, and cf_access_client_id is written
// only when set.
TEST(RemoteEndpoint, AsymmetricPresence) {
  auto r = read_json<RemoteEndpoint>(
      R"({"id":"i","label":"l","url":"https://h:7891","token":"","cert_sha256":""})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->relay_token, "");
  EXPECT_FALSE(r->autoconnect);
  EXPECT_EQ(write_json(*r),
            R"({"id":"i","label":"l","url":"https://h:7891","token":"","cert_sha256":"",)"
            R"("autoconnect":false})");
  RemoteEndpoint e = *r;
  e.cf_access_client_id = "cid";
  EXPECT_EQ(write_json(e),
            R"({"id":"i","label":"l","url":"https://h:7891","token":"","cert_sha256":"",)"
            R"("autoconnect":false,"cf_access_client_id":"cid"})");
  auto back = read_json<RemoteEndpoint>(write_json(e));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, e);
}

TEST(RemoteEndpoint, Errors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"id":"i","label":"l","url":"u","cert_sha256":""})", "missing field `token` at line 1 column 49"},
      {R"({"id":"i","label":"l","url":"u","token":"t"})", "missing field `cert_sha256` at line 1 column 44"},
      {R"({"url":"u"})", "missing field `id` at line 1 column 11"},
      {R"({"id":"i","label":"l","url":"u","token":"t","cert_sha256":"","relay_token":null})",
       "invalid type: null, expected a string at line 1 column 79"},
      {R"({"id":"i","label":"l","url":"u","token":"t","cert_sha256":"","autoconnect":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 76"},
      {R"(["i","l","u","t"])",
       "invalid length 5, expected struct RemoteEndpoint with 9 elements at line 1 column 17"},
      {R"(["i","l","u"])",
       "invalid length 3, expected struct RemoteEndpoint with 9 elements at line 1 column 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(err<RemoteEndpoint>(c.text), c.error) << c.text;
  // Four array elements fail; with six, positions 4 and 5 fill relay_token and cert_sha256, and
  // autoconnect keeps its default.
  auto arr = read_json<RemoteEndpoint>(R"(["i","l","u","t","r","c"])");
  ASSERT_TRUE(arr.ok()) << arr.error().message;
  EXPECT_EQ(arr->relay_token, "r");
  EXPECT_EQ(arr->cert_sha256, "c");
  EXPECT_FALSE(arr->autoconnect);
  EXPECT_EQ(err<std::vector<RemoteEndpoint>>("null"),
            "invalid type: null, expected a sequence at line 1 column 4");
}

}  // namespace
}  // namespace quorvane::model
