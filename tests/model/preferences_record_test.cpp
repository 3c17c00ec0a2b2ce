/*
 * Checks the Preferences record's JSON form as read by preferences_from_json and written by
 * preferences_to_json. Writing pretty-prints with two-space indents in a fixed member order and
 * leaves out members that are absent or at their default, so the default record writes as {}.
 * Reads accept an object or a positional array, let optional members be null, and drop unknown
 * members and unreadable hotkey entries. Other problems fail the read with a line and column.
 */
#include "model/preferences.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace quorvane::model {
namespace {

// Returns "ok" or the read error, so the null and error tables compare a single string.
std::string err(std::string_view text) {
  auto r = preferences_from_json(text);
  return r.ok() ? std::string("ok") : r.error().message;
}

// Reads `text` and writes the record back.
std::string rewrite(std::string_view text) {
  // A failed read comes back as text prefixed "error: ", so a mismatch shows the message.
  auto r = preferences_from_json(text);
  if (!r.ok()) return "error: " + r.error().message;
  return preferences_to_json(*r);
}

TEST(Preferences, EmptyObjectIsTheDefaultRecord) {
  auto r = preferences_from_json("{}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Preferences{});
  // fleet_sweep_cooldown_days defaults to 30, not zero.
  EXPECT_EQ(r->fleet_sweep_cooldown_days, 30u);
  EXPECT_EQ(preferences_to_json(Preferences{}), "{}");
}

TEST(Preferences, DefaultsAreLeftOut) {
  // 30 equals the default and disappears, while 0 is kept.
  EXPECT_EQ(rewrite(R"({"fleet_sweep_cooldown_days":30})"), "{}");
  EXPECT_EQ(rewrite(R"({"fleet_sweep_cooldown_days":0})"), "{\n  \"fleet_sweep_cooldown_days\": 0\n}");
  EXPECT_EQ(rewrite(R"({"relay_mode":false})"), "{}");
  // clear_env is optional, so an explicit false is kept. relay_mode is a plain boolean whose false
  // is the default, so it is dropped.
  EXPECT_EQ(rewrite(R"({"clear_env":false})"), "{\n  \"clear_env\": false\n}");
  EXPECT_EQ(rewrite(R"({"lang":null})"), "{}");
  // opacity and pty_cols are optional, so even 0 is written.
  EXPECT_EQ(rewrite(R"({"opacity":0})"), "{\n  \"opacity\": 0\n}");
  EXPECT_EQ(rewrite(R"({"pty_cols":0})"), "{\n  \"pty_cols\": 0\n}");
  EXPECT_EQ(rewrite(R"({"remote_endpoints":[],"tab_env":{},"default_tab_limits":{}})"), "{}");
  // window is not a known member and is dropped.
  EXPECT_EQ(rewrite(R"({"window":{"x":1},"theme":"dark"})"), "{\n  \"theme\": \"dark\"\n}");
}

TEST(Preferences, Hotkeys) {
  // Negative, fractional and null elements, and 300, which is above 255, are dropped one by one
  // instead of failing the read.
  auto r = preferences_from_json(R"({"hotkeys":["f1","F1",300,49,"grave",-1,2.5,null]})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->hotkeys, (std::vector<std::uint8_t>{67, 49, 49}));
  EXPECT_EQ(preferences_to_json(*r), "{\n  \"hotkeys\": [\n    67,\n    49,\n    49\n  ]\n}");

  // 256, booleans, nested arrays and maps, the empty name, 49.0 and -0 are all dropped, while 0
  // and 255 show the kept range.
  auto all = preferences_from_json(
      R"({"hotkeys":["f11","f12","xf86calculator",0,255,256,true,[1],{"a":1},"",49.0,-0]})");
  ASSERT_TRUE(all.ok()) << all.error().message;
  EXPECT_EQ(all->hotkeys, (std::vector<std::uint8_t>{95, 96, 148, 0, 255}));

  // Only the container must be a sequence: null, a string or a map fails, and a syntax error
  // inside the array still fails.
  EXPECT_EQ(err(R"({"hotkeys":null})"), "invalid type: null, expected a sequence at line 1 column 15");
  EXPECT_EQ(err(R"({"hotkeys":"f1"})"),
            "invalid type: string \"f1\", expected a sequence at line 1 column 15");
  EXPECT_EQ(err(R"({"hotkeys":{}})"), "invalid type: map, expected a sequence at line 1 column 11");
  EXPECT_EQ(err(R"({"hotkeys":[1,}])"), "expected value at line 1 column 15");

  // read_json_tree applies the same lenient hotkey rules to an already parsed tree.
  auto tree = parse_json_value(R"({"hotkeys":["f1",300,7]})");
  ASSERT_TRUE(tree.ok());
  auto from_tree = read_json_tree<Preferences>(*tree);
  ASSERT_TRUE(from_tree.ok());
  EXPECT_EQ(from_tree->hotkeys, (std::vector<std::uint8_t>{67, 7}));
}

TEST(Preferences, FontSizeIsF32) {
  auto r = preferences_from_json(R"({"font_size":14})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->font_size, 14.0f);
  // 14 is stored as a float and written with a decimal point.
  EXPECT_EQ(preferences_to_json(*r), "{\n  \"font_size\": 14.0\n}");
  // A value that a float cannot hold exactly still rewrites as 12.3.
  EXPECT_EQ(rewrite(R"({"font_size":12.3})"), "{\n  \"font_size\": 12.3\n}");
  // 1e40 exceeds the float range, so it reads as infinity rather than failing.
  auto big = preferences_from_json(R"({"font_size":1e40})");
  ASSERT_TRUE(big.ok());
  ASSERT_TRUE(big->font_size);
  EXPECT_TRUE(std::isinf(*big->font_size));
  // Infinity is written as null, which reads back as absent, so a second rewrite gives {}.
  EXPECT_EQ(preferences_to_json(*big), "{\n  \"font_size\": null\n}");
  EXPECT_EQ(rewrite(preferences_to_json(*big)), "{}");
}

TEST(Preferences, NullRules) {
  // These members are optional and accept null.
  for (const char* key : {"lang", "theme", "cursor_style", "opacity", "relay_endpoint_id", "browser",
                          "code_editor", "api_addr", "api_tls_addr", "api_tls_cert_path",
                          "api_tls_key_path", "api_tls_client_ca_path", "tab_bg_color", "pty_cols",
                          "pty_rows", "font_family", "font_size", "share_url_base", "clear_env",
                          "fleet_sweep_lcov", "fleet_sweep_root"}) {
    EXPECT_EQ(err(std::string("{\"") + key + "\":null}"), "ok") << key;
  }
  // These are plain values or containers and reject null.
  for (const char* key : {"fleet_sweep_minutes", "fleet_sweep_sources", "fleet_sweep_gossip",
                          "fleet_sweep_cooldown_days", "show_tab_gauge", "claude_only", "relay_mode",
                          "relay_egress", "tab_env", "hotkeys", "folder_styles",
                          "default_net_allow_presets", "default_net_allow_domains",
                          "default_net_allow_cidrs", "remote_endpoints", "default_tab_limits",
                          "clear_env_vars"}) {
    EXPECT_NE(err(std::string("{\"") + key + "\":null}"), "ok") << key;
  }
  EXPECT_EQ(err(R"({"claude_only":null})"), "invalid type: null, expected a boolean at line 1 column 19");
  EXPECT_EQ(err(R"({"default_tab_limits":null})"),
            "invalid type: null, expected struct TabResourceLimits at line 1 column 26");
}

TEST(Preferences, Errors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"opacity":256})", "invalid value: integer `256`, expected u8 at line 1 column 14"},
      {R"({"lang":null,"lang":"x"})", "duplicate field `lang` at line 1 column 19"},
      {R"({"fleet_sweep_minutes":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 25"},
      {R"({"pty_rows":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 17"},
      {R"({"default_net_allow_presets":["Cloudflare"]})",
       "unknown variant `Cloudflare`, expected `claude-code` or `cloudflare` at line 1 column 42"},
      {R"({"tab_env":{"A":null}})", "invalid type: null, expected a string at line 1 column 20"},
      {"5", "invalid type: integer `5`, expected struct Preferences at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.text), c.error) << c.text;
}

TEST(Preferences, ArrayForm) {
  // The array form fills members in declaration order, starting with fleet_sweep_minutes,
  // fleet_sweep_sources and fleet_sweep_lcov, and later members keep their defaults.
  auto r = preferences_from_json(R"([5,["a"],"lcov"])");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->fleet_sweep_minutes, 5u);
  EXPECT_EQ(r->fleet_sweep_sources, (std::vector<std::string>{"a"}));
  EXPECT_EQ(r->fleet_sweep_lcov, "lcov");
  EXPECT_EQ(r->fleet_sweep_cooldown_days, 30u);
  EXPECT_EQ(err("[]"), "ok");
  // full lists 38 elements, so appending a 39th is reported as trailing characters.
  std::string full = "[0,[],null,null,false,30,null,null,null,null,false,false,false,null,false,{},[],"
                     "null,null,null,null,null,null,null,null,{},[],[],[],null,null,null,null,null,"
                     "[],{},null,{}";
  EXPECT_EQ(err(full + "]"), "ok");
  EXPECT_EQ(err(full + ",1]"), "trailing characters at line 1 column 172");
}

TEST(Preferences, FullRecordRoundTrips) {
  Preferences p;
  p.fleet_sweep_minutes = 15;
  p.fleet_sweep_sources = {"gh issues", "todo"};
  p.fleet_sweep_gossip = true;
  p.lang = "de";
  p.opacity = 90;
  p.claude_only = true;
  // Maps are written sorted by key, so B then A comes out as A, B, and folder_styles likewise puts
  // /a before /w.
  p.tab_env = {{"B", "2"}, {"A", "1"}};
  p.hotkeys = {67};
  // An empty FolderStyle writes as {} rather than being dropped.
  p.folder_styles = {{"/w", FolderStyle{"#112233", "W"}}, {"/a", FolderStyle{}}};
  p.default_net_allow_presets = {NetPreset::kClaudeCode};
  p.pty_cols = 120;
  p.font_size = 16.0f;
  // Empty endpoint strings are left out of the text, and only tasks_max appears among the tab
  // limits.
  p.remote_endpoints = {RemoteEndpoint{"id", "lab", "https://x", "t", "", "ab", true, "", ""}};
  p.default_tab_limits.tasks_max = 100;
  p.clear_env = true;
  p.clear_env_vars = {{"PATH", "/bin"}};
  std::string text = preferences_to_json(p);
  EXPECT_EQ(text,
            "{\n"
            "  \"fleet_sweep_minutes\": 15,\n"
            "  \"fleet_sweep_sources\": [\n    \"gh issues\",\n    \"todo\"\n  ],\n"
            "  \"fleet_sweep_gossip\": true,\n"
            "  \"lang\": \"de\",\n"
            "  \"opacity\": 90,\n"
            "  \"claude_only\": true,\n"
            "  \"tab_env\": {\n    \"A\": \"1\",\n    \"B\": \"2\"\n  },\n"
            "  \"hotkeys\": [\n    67\n  ],\n"
            "  \"folder_styles\": {\n    \"/a\": {},\n    \"/w\": {\n      \"color\": \"#112233\",\n"
            "      \"badge\": \"W\"\n    }\n  },\n"
            "  \"default_net_allow_presets\": [\n    \"claude-code\"\n  ],\n"
            "  \"pty_cols\": 120,\n"
            "  \"font_size\": 16.0,\n"
            "  \"remote_endpoints\": [\n    {\n      \"id\": \"id\",\n      \"label\": \"lab\",\n"
            "      \"url\": \"https://x\",\n      \"token\": \"t\",\n      \"cert_sha256\": \"ab\",\n"
            "      \"autoconnect\": true\n    }\n  ],\n"
            "  \"default_tab_limits\": {\n    \"tasks_max\": 100\n  },\n"
            "  \"clear_env\": true,\n"
            "  \"clear_env_vars\": {\n    \"PATH\": \"/bin\"\n  }\n"
            "}");
  // Reading the text back must give an equal record.
  auto back = preferences_from_json(text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, p);
}

}  // namespace
}  // namespace quorvane::model
