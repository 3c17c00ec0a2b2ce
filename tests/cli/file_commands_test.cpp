// `settings`, `set-font`, `log` and the folder rules of `style` over
// temporary configuration and state directories: texts, exit codes and the
// preferences file byte for byte.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "capture.h"
#include "cli/client_handlers.h"
#include "cli/cmd_style.h"
#include "fake_daemon.h"

namespace quorvane::cli {
namespace {

namespace fs = std::filesystem;
using testing::capture;
using testing::ScopedEnv;
using Words = std::vector<std::string>;

// Each test gets a fresh directory from mkdtemp, with XDG_CONFIG_HOME, XDG_STATE_HOME and HOME
// pointed inside it and QUORVANE_LOG and QV_LOG unset, so the commands touch only files under
// root_ and the log tests start with no filter from the environment.
class FileCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX of tmpl in place, which is why the template is a
    // mutable std::string passed through data(), and it returns that same buffer as the
    // directory's name.
    std::string tmpl = (fs::temp_directory_path() / "qv-file-cmd-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    config_ = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (root_ / "config").c_str());
    state_ = std::make_unique<ScopedEnv>("XDG_STATE_HOME", (root_ / "state").c_str());
    home_ = std::make_unique<ScopedEnv>("HOME", (root_ / "home").c_str());
    // A null value unsets the variable; StyleRefusals depends on this when it nulls HOME and
    // expects "$HOME is unset".
    log1_ = std::make_unique<ScopedEnv>("QUORVANE_LOG", nullptr);
    log2_ = std::make_unique<ScopedEnv>("QV_LOG", nullptr);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The commands print this full path in their messages, so the expected texts are built from it.
  fs::path prefs() const { return root_ / "config" / "quorvane" / "preferences.json"; }
  // The temporary ofstream is closed at the end of the statement, so the whole text is on disk
  // before the next command reads it; an existing file is truncated.
  void write_prefs(const std::string& text) const {
    fs::create_directories(prefs().parent_path());
    std::ofstream(prefs()) << text;
  }
  static std::string read(const fs::path& p) {
    std::stringstream s;
    s << std::ifstream(p).rdbuf();
    return s.str();
  }

  fs::path root_;
  std::unique_ptr<ScopedEnv> config_, state_, home_, log1_, log2_;
};

// Showing settings uses a stored value only when it has the expected type and range, and only
// pty_cols, pty_rows and tab_bg_color print a "(default)" tag.
TEST_F(FileCommands, SettingsShowsDefaultsAndStoredValues) {
  auto got = capture([] { return cmd_settings(Words{}); });
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.out,
            "api_addr            = 127.0.0.1:7890\n"
            "api_tls_addr        = 0.0.0.0:7891\n"
            "share_url_base      = \n"
            "pty_cols            = 80 (default)\n"
            "pty_rows            = 24 (default)\n"
            "tab_bg_color        = #002451 (default)\n"
            "api_tls_cert_path   = (self-signed)\n"
            "api_tls_key_path    = (self-signed)\n"
            "api_tls_client_ca   = (none \u2014 mTLS off)\n"
            "(preferences file: " + prefs().string() + ")\n");

  // api_addr stored as a number and a pty_cols of -5 are ignored in favour of their defaults,
  // while pty_rows 30, the share URL and the CA path print as stored; the stored key
  // api_tls_client_ca_path is shown under the label api_tls_client_ca.
  write_prefs(R"({"api_addr": 7890, "pty_cols": -5, "pty_rows": 30, "share_url_base": "https://x",
                  "api_tls_client_ca_path": "/ca.pem"})");
  got = capture([] { return cmd_settings(Words{}); });
  EXPECT_NE(got.out.find("api_addr            = 127.0.0.1:7890\n"), std::string::npos);
  EXPECT_NE(got.out.find("pty_cols            = 80 (default)\n"), std::string::npos);
  EXPECT_NE(got.out.find("pty_rows            = 30\n"), std::string::npos);
  EXPECT_NE(got.out.find("share_url_base      = https://x\n"), std::string::npos);
  EXPECT_NE(got.out.find("api_tls_client_ca   = /ca.pem\n"), std::string::npos);

  // A file that is not JSON still gives code 0 and the defaults here, whereas an edit refuses such
  // a file with code 1.
  write_prefs("not json");
  got = capture([] { return cmd_settings(Words{}); });
  EXPECT_EQ(got.code, 0);
  EXPECT_NE(got.out.find("pty_rows            = 24 (default)\n"), std::string::npos);
}

// An edit writes only the members it was given, indented by two spaces, in key order, with no
// trailing newline and permission bits 0600.
TEST_F(FileCommands, SettingsEditsKeepOtherMembersSorted) {
  auto got = capture([] { return cmd_settings(Words{"--api-addr", "127.0.0.1:9000", "--pty-rows", "30"}); });
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(read(prefs()), "{\n  \"api_addr\": \"127.0.0.1:9000\",\n  \"pty_rows\": 30\n}");
  EXPECT_EQ(got.out, "updated " + prefs().string() +
                         "\nrestart the daemon for the new bind addresses to take effect\n");
  struct stat st{};
  ASSERT_EQ(::stat(prefs().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  write_prefs(R"({"zeta": [1, {"b": 2}], "share_url_base": "u", "tab_bg_color": "#000000"})");
  got = capture([] {
    return cmd_settings(Words{"--share-url-base", "", "--bg-color", "CLEAR", "--pty-cols", "+4", "--api-tls-addr", ""});
  });
  EXPECT_EQ(got.code, 0) << got.err;
  // share_url_base and tab_bg_color are gone because an empty value and CLEAR in any case remove
  // them, api_tls_addr is kept as an empty string, "+4" is stored as the number 4, and the unknown
  // zeta member survives in the same layout.
  EXPECT_EQ(read(prefs()),
            "{\n  \"api_tls_addr\": \"\",\n  \"pty_cols\": 4,\n  \"zeta\": [\n    1,\n    {\n      \"b\": 2\n    }\n  ]\n}");
  // For --share-url-base the word "clear" is an ordinary value and is stored, and a colour keeps
  // the letter case it was given.
  got = capture([] { return cmd_settings(Words{"--share-url-base", "clear", "--bg-color", "#7a1F2b"}); });
  EXPECT_NE(read(prefs()).find("\"share_url_base\": \"clear\""), std::string::npos);
  EXPECT_NE(read(prefs()).find("\"tab_bg_color\": \"#7a1F2b\""), std::string::npos);
}

// Each refusal exits before anything is written, so the file keeps the exact bytes of before; the
// --bogus case shows a valid --api-addr earlier in the same call is not applied either.
TEST_F(FileCommands, SettingsRefusalsLeaveTheFileUntouched) {
  struct Case {
    Words words;
    int code;
    std::string err;
  };
  // Pty flags and unknown arguments are reported under "ports:" and the colour under "settings:";
  // 65536 and -4 draw the same ">= 4" message as 3.
  const Case cases[] = {
      {{"--pty-cols", "3"}, 2, "ports: --pty-cols expects a number >= 4\n"},
      {{"--pty-rows", "65536"}, 2, "ports: --pty-rows expects a number >= 4\n"},
      {{"--pty-rows", "-4"}, 2, "ports: --pty-rows expects a number >= 4\n"},
      {{"--bg-color", "002451"}, 2, "settings: --bg-color expects #RRGGBB (or `clear`)\n"},
      {{"--api-addr", "x", "--bogus", "1"}, 2, "ports: unexpected argument: --bogus\n"},
  };
  const std::string before = R"({"font_family": "Mono"})";
  write_prefs(before);
  for (const Case& c : cases) {
    auto got = capture([&] { return cmd_settings(c.words); });
    EXPECT_EQ(got.code, c.code) << c.words[0];
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(read(prefs()), before);
  }
  // A truncated file is a code 1 failure rather than a usage error: the message names the file and
  // the file is left as it was.
  write_prefs("{\"pty_cols\": 80,");
  auto got = capture([] { return cmd_settings(Words{"--pty-cols", "100"}); });
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.err, "ports: " + prefs().string() + " is not valid JSON \u2014 fix or remove it\n");
  EXPECT_EQ(read(prefs()), "{\"pty_cols\": 80,");
  // A root that is an array is also code 1, with an "error:" prefix instead of the command's name.
  write_prefs("[1]");
  got = capture([] { return cmd_settings(Words{"--pty-cols", "100"}); });
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.err, "error: preferences file is not a JSON object\n");
}

// The first report shows family=(unset) since no family is stored yet, and the later --font report
// still shows size=16px, so each call keeps the value the other flag stored.
TEST_F(FileCommands, SetFontStoresAndReportsTheRecord) {
  auto got = capture([] { return cmd_set_font(Words{"--size", "16"}); });
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out,
            "\u2713 font set: family=(unset) size=16px\n"
            "  written to preferences.json \u2014 relog / restart the desktop app to apply.\n");
  got = capture([] { return cmd_set_font(Words{"--font", "  Fira Code  "}); });
  EXPECT_EQ(got.out.substr(0, got.out.find('\n')), "\u2713 font set: family=Fira Code size=16px");
  EXPECT_NE(read(prefs()).find("\"font_family\": \"Fira Code\""), std::string::npos);

  struct Case {
    Words words;
    std::string err;
  };
  // Every refusal exits with 2: sizes must lie in (0, 200], so 0, negatives, 200.5, NaN and a
  // missing value fail alike, while a blank family, an unknown flag and no arguments each get
  // their own message.
  const Case refused[] = {
      {{"--size", "0"}, "set-font: --size expects a number in (0, 200]\n"},
      {{"--size", "-1"}, "set-font: --size expects a number in (0, 200]\n"},
      {{"--size", "200.5"}, "set-font: --size expects a number in (0, 200]\n"},
      {{"--size", "NaN"}, "set-font: --size expects a number in (0, 200]\n"},
      {{"--size"}, "set-font: --size expects a number in (0, 200]\n"},
      {{"--font", "   "}, "set-font: --font expects a family name\n"},
      {{"--bold"}, "set-font: unexpected argument: --bold\n"},
      {{}, "set-font: nothing to do \u2014 pass --font NAME and/or --size PX (see --help)\n"},
  };
  for (const Case& c : refused) {
    got = capture([&] { return cmd_set_font(c.words); });
    EXPECT_EQ(got.code, 2);
    EXPECT_EQ(got.err, c.err);
  }
  got = capture([] { return cmd_set_font(Words{"--size", "200"}); });
  EXPECT_EQ(got.code, 0);
  EXPECT_NE(got.out.find("size=200px"), std::string::npos);

  // A hand-edited file with a typo is refused, not replaced.
  write_prefs("{\"font_family\": ");
  // 12.5 is an accepted size, so the code 1 comes from the unparsable file, and nothing reaches
  // stdout.
  got = capture([] { return cmd_set_font(Words{"--size", "12.5"}); });
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.err.rfind("set-font: ", 0), 0u) << got.err;
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(read(prefs()), "{\"font_family\": ");
}

// With no variable and no file logging is OFF; a preset or raw filter words are written to
// log.filter under the state directory, and the status line names where the active filter came
// from.
TEST_F(FileCommands, LogStoresPresetsAndShowsTheSource) {
  const fs::path filter = root_ / "state" / "quorvane" / "log.filter";
  const std::string log_file = (root_ / "state" / "quorvane" / "quorvane.log").string();
  const std::string tail = "Persisted filter file: " + filter.string() + "\n\nLog file: " + log_file +
                           "\n\nPresets (or pass a raw qvlog filter):\n"
                           "  log input   quorvane::input_lag=trace  [every keystroke (key/key_char), IME included]\n"
                           "  log on      debug  [everything at debug level]\n"
                           "  log off      disable\n";
  auto got = capture([] { return cmd_log(Words{}); });
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.out, "GUI logging: OFF\n" + tail);

  got = capture([] { return cmd_log(Words{"on", "ignored"}); });
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.out, "GUI logging enabled: filter 'debug' (applies on next launch).\n\nLog file: " + log_file + "\n");
  EXPECT_EQ(read(filter), "debug");
  (void)capture([] { return cmd_log(Words{"input"}); });
  EXPECT_EQ(read(filter), "quorvane::input_lag=trace");
  (void)capture([] { return cmd_log(Words{"a=info", "b=trace"}); });
  // Several raw filter words are joined with single spaces into one filter.
  EXPECT_EQ(read(filter), "a=info b=trace");

  got = capture([] { return cmd_log(Words{"status"}); });
  EXPECT_EQ(got.out, "GUI logging: ON  filter 'a=info b=trace' (source: persisted)\n" + tail);
  {
    ScopedEnv conventional("QV_LOG", "warn");
    got = capture([] { return cmd_log(Words{"show"}); });
    EXPECT_EQ(got.out.substr(0, got.out.find('\n')), "GUI logging: ON  filter 'warn' (source: env QV_LOG)");
    // With both set, QUORVANE_LOG wins over QV_LOG, which in turn wins over the persisted file.
    ScopedEnv ours("QUORVANE_LOG", "trace");
    got = capture([] { return cmd_log(Words{}); });
    EXPECT_EQ(got.out.substr(0, got.out.find('\n')), "GUI logging: ON  filter 'trace' (source: env QUORVANE_LOG)");
  }
  // A variable that is set but blank gives way: the source named is the
  // one that supplied the filter.
  {
    ScopedEnv blank("QUORVANE_LOG", "  ");
    got = capture([] { return cmd_log(Words{}); });
    EXPECT_EQ(got.out.substr(0, got.out.find('\n')), "GUI logging: ON  filter 'a=info b=trace' (source: persisted)");
    ScopedEnv conventional("QV_LOG", "warn");
    got = capture([] { return cmd_log(Words{}); });
    EXPECT_EQ(got.out.substr(0, got.out.find('\n')), "GUI logging: ON  filter 'warn' (source: env QV_LOG)");
    ScopedEnv conventional_blank("QV_LOG", "");
    got = capture([] { return cmd_log(Words{}); });
    EXPECT_EQ(got.out.substr(0, got.out.find('\n')), "GUI logging: ON  filter 'a=info b=trace' (source: persisted)");
  }
  for (int i = 0; i < 2; ++i) {  // the second run finds no file: still a success
    got = capture([] { return cmd_log(Words{"off"}); });
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.out, "GUI logging disabled (applies on next launch).\n");
    EXPECT_FALSE(fs::exists(filter));
  }
}

// A leading ~ is expanded from HOME, the symlink is resolved, a trailing slash is dropped and a
// folder that does not exist is stored as given; rules sit under folder_styles keyed by path in
// sorted order, beside untouched members such as keep.
TEST_F(FileCommands, StyleFolderRulesEditAndList) {
  auto run = [](Words w) { return capture([&] { return style::run(w); }); };
  auto got = run({"--list"});
  EXPECT_EQ(got.out, "no folder styles set \u2014 try: quorvane style --folder <dir> --color '#7a1f2b' --badge TAG\n");

  fs::create_directories(root_ / "data" / "proj");
  fs::create_directories(root_ / "home");
  fs::create_directory_symlink(root_ / "data" / "proj", root_ / "home" / "proj");
  write_prefs(R"({"keep": true})");
  got = run({"--folder", "~/proj", "--color", "#7A1F2B"});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, "updated " + prefs().string() + " (applies within a tick)\n");
  // fs::canonical resolves home/proj's link and any link in the temp path, giving the key the
  // command stored for ~/proj.
  const std::string real = fs::canonical(root_ / "data" / "proj").string();
  got = run({"--folder", "/does/not/exist/", "--badge", "AB"});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(read(prefs()), "{\n  \"folder_styles\": {\n    \"/does/not/exist\": {\n      \"badge\": \"AB\"\n    },\n    \"" +
                               real + "\": {\n      \"color\": \"#7A1F2B\"\n    }\n  },\n  \"keep\": true\n}");
  got = run({"--list"});
  // --list prints one rule per line in key order, with - for an unset colour or badge.
  EXPECT_EQ(got.out, "/does/not/exist  color=-  badge=AB\n" + real + "  color=#7A1F2B  badge=-\n");

  // Clearing the only field removes the rule; the last rule takes the member.
  (void)run({"--folder", "/does/not/exist", "--badge", "clear"});
  (void)run({"--folder", real, "--clear", "--color", "#000000"});
  // --clear removed the rule even though --color came with it, and once no rule remains the
  // folder_styles member itself is dropped.
  EXPECT_EQ(read(prefs()), "{\n  \"keep\": true\n}");
}

TEST_F(FileCommands, StyleRefusals) {
  struct Case {
    Words words;
    int code;
    std::string err;
  };
  // A colour name, a seven-character badge, no target, a relative folder and a target with nothing
  // to set are all usage errors with code 2.
  const Case cases[] = {
      {{"--folder", "/x", "--color", "red"}, 2, "style: red is not #RRGGBB (or `clear`)\n"},
      {{"--tab", "1", "--badge", "sevench"}, 2, "style: badge must be at most 6 chars\n"},
      {{"--color", "#000000"}, 2, "style: pass --folder <dir>, --tab <idx-or-uuid>, or --list\n"},
      {{"--folder", "no-such-relative-dir", "--color", "#000000"}, 2,
       "style: no-such-relative-dir: expected an absolute path\n"},
      {{"--folder", "/x"}, 2, "style: nothing to set \u2014 pass --color and/or --badge, or --clear\n"},
      {{"--tab", "1"}, 2, "style: nothing to set \u2014 pass --color and/or --badge, or --clear\n"},
  };
  for (const Case& c : cases) {
    auto got = capture([&] { return style::run(c.words); });
    EXPECT_EQ(got.code, c.code) << c.words[0];
    EXPECT_EQ(got.err, c.err);
  }
  {
    ScopedEnv no_home("HOME", nullptr);
    auto got = capture([] { return style::run(Words{"--folder", "~/p", "--color", "#000000"}); });
    EXPECT_EQ(got.code, 2);
    EXPECT_EQ(got.err, "style: $HOME is unset\n");
  }
  struct FileCase {
    std::string text;
    std::string err;
  };
  const FileCase files[] = {
      {"{\"a\": ", "style: " + prefs().string() + " is not valid JSON \u2014 fix or remove it\n"},
      {"[]", "style: preferences.json root is not an object\n"},
      {R"({"folder_styles": {"/a": {"color": 5}}})",
       "style: " + prefs().string() + ": folder_styles cannot be read \u2014 fix or remove it\n"},
  };
  // Each bad file fails an edit with code 1 and keeps its bytes, while --list still exits 0 and
  // reports no folder styles.
  for (const FileCase& f : files) {
    write_prefs(f.text);
    auto got = capture([] { return style::run(Words{"--folder", "/b", "--color", "#000000"}); });
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(got.err, f.err);
    EXPECT_EQ(read(prefs()), f.text);
    got = capture([] { return style::run(Words{"--list"}); });
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.out.rfind("no folder styles set", 0), 0u);
  }
}

}  // namespace
}  // namespace quorvane::cli
