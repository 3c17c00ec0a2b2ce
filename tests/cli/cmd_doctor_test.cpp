/*
 * Drives run_doctor, which walks the relay chain and prints one line per check, then a tally of
 * problems and warnings. DoctorInputs lets each test swap the paths it reads (home, proc root,
 * relay token file) and the three network hooks: discover for the local API, probe for the relay
 * hello request, and usage for the remote endpoint. The fixture starts with no API found, a probe
 * that fails if reached, and a usage reply that accepts. Tests then add token files, process
 * environments and settings before calling run_doctor and checking its return value and text. With
 * the fix flag set, run_doctor may rewrite ~/.claude.json.
 */
#include "cli/cmd_doctor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvane::cli {
namespace {

namespace fs = std::filesystem;

// kToken is 32 characters and kSuffix is its last 20, the form stored in the approved list of
// ~/.claude.json.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr const char* kSuffix = "cdef0123456789abcdef";

// Reads the whole file as raw bytes, so exact rewritten content can be compared.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates missing parent directories first, so tests can write into proc/<pid>/ or state/
// directly.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class DoctorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in the stack buffer in place and returns that buffer.
    char tmpl[] = "/tmp/qv_doctor_XXXXXX";
    root_ = fs::path(::mkdtemp(tmpl));
    in_.home = root_ / "home";
    fs::create_directories(*in_.home);
    in_.proc_root = root_ / "proc";
    fs::create_directories(in_.proc_root);
    in_.relay_token_path = root_ / "state" / "relay.token";
    // Default hooks: no local API token, a probe that should not be reached, and a remote usage
    // reply of 200 naming an account.
    in_.discover = [] { return lib::Result<LocalApi>(lib::Error("no api.token found")); };
    in_.probe = [](const std::string&, const std::vector<std::string>&) {
      return lib::Result<ApiReply>(lib::Error("unused"));
    };
    in_.usage = [](const model::RemoteEndpoint&) { return lib::Result<ApiReply>(ApiReply{200, R"({"account":{"email":"a@b.c"}})"}); };
  }
  void TearDown() override { fs::remove_all(root_); }
  // The settings file that --fix edits, under the temporary home.
  fs::path settings() const { return *in_.home / ".claude.json"; }

  fs::path root_;
  DoctorInputs in_;
};

// The detail starts at column 27: two spaces, the one-character mark, a space, and the title
// padded to 23. A hint line uses 26 spaces plus one before its arrow, so it lines up with the
// detail. Each warning and each problem bumps its count in the tally. relay_key_suffix keeps the
// last 20 characters counted as characters, not bytes: "x", a two-byte character and 19 'a's is 21
// characters, so only the "x" is dropped and 21 bytes remain.
TEST(DoctorFormat, ChecksPadTitlesAndIndentHints) {
  DoctorTally t;
  EXPECT_EQ(print_check(t, "relay mode", CheckOk{"on"}), "  \xE2\x9C\x93 relay mode             on\n");
  EXPECT_EQ(print_check(t, "local relay", CheckWarning{"d", "h"}),
            "  \xE2\x97\x8B local relay            d\n" + std::string(26, ' ') + " \xE2\x86\x92 h\n");
  EXPECT_EQ(print_check(t, "relay target", CheckProblem{"d", "h"}).substr(0, 6), "  \xE2\x9C\x97 ");
  EXPECT_EQ(t.warnings, 1u);
  EXPECT_EQ(t.problems, 1u);
  EXPECT_EQ(relay_key_suffix(kToken), kSuffix);
  EXPECT_EQ(relay_key_suffix("short"), "short");
  EXPECT_EQ(relay_key_suffix("x\xC3\xA9" + std::string(19, 'a')), "\xC3\xA9" + std::string(19, 'a'));
}

// With no API token and no relay token file, the run reports two problems, one of them the read
// error naming the token path, and one warning. The api-key gate line does not appear, and the
// summary points at --fix.
TEST_F(DoctorTest, NoDaemonAndNoTokenGivesTwoProblems) {
  std::string out;
  EXPECT_EQ(run_doctor(in_, false, out), 2);
  // rfind at position 0 succeeds only if the output begins with the heading.
  EXPECT_EQ(out.rfind("relay chain\n\n", 0), 0u) << out;
  EXPECT_NE(out.find("read " + in_.relay_token_path.string() + ": "), std::string::npos) << out;
  EXPECT_EQ(out.find("claude api-key gate"), std::string::npos) << out;
  const std::string last = "\n2 problem(s), 1 warning(s). Some are fixable: `quorvane doctor --fix`.\n";
  EXPECT_EQ(out.substr(out.size() - last.size()), last) << out;
}

// Relay mode is on through endpoint e1. Processes 10 and 11 carry the relay base URL, but only 10
// has the current token as its API key, so the report says 1 of 2 carry an old token. The doctor
// probes the discovered API's relay hello path with the token in an x-api-key header, but the key
// variable never shows in the output.
TEST_F(DoctorTest, RunningTabsAndRemoteAreCheckedThroughTheSeams) {
  put(in_.relay_token_path, std::string(kToken) + "\n");
  in_.prefs.relay_mode = true;
  model::RemoteEndpoint ep;
  ep.id = "e1";
  ep.label = "Up";
  ep.url = "http://up.test/";
  ep.relay_token = "rt";
  in_.prefs.remote_endpoints.push_back(ep);
  in_.prefs.relay_endpoint_id = "e1";
  const std::string base = "ANTHROPIC_BASE_URL=http://x/relay/anthropic";
  // Environment files are NUL-separated NAME=value entries, so the '\0' is inserted between the
  // two.
  const std::string env_ok = base + '\0' + "ANTHROPIC_API_KEY=" + kToken;
  put(in_.proc_root / "10" / "environ", env_ok);
  put(in_.proc_root / "11" / "environ", base + '\0' + "A=1");
  put(in_.proc_root / "self" / "environ", env_ok);  // not all digits: skipped
  // kSuffix is already approved, so the approval check reports it with a leading ellipsis.
  put(settings(), R"({"customApiKeyResponses":{"approved":["cdef0123456789abcdef"],"rejected":[]}})");
  in_.discover = [] { return lib::Result<LocalApi>(LocalApi{"http://127.0.0.1:1/", "m"}); };
  std::string probed;
  in_.probe = [&](const std::string& url, const std::vector<std::string>& h) {
    probed = url + "|" + h.at(0);
    return lib::Result<ApiReply>(ApiReply{200, "{}"});
  };
  std::string out;
  EXPECT_EQ(run_doctor(in_, false, out), 1) << out;
  EXPECT_EQ(probed, std::string("http://127.0.0.1:1/relay/anthropic/api/hello|x-api-key: ") + kToken);
  EXPECT_NE(out.find("1 of 2 relayed process(es) carry an OLD token"), std::string::npos) << out;
  EXPECT_NE(out.find("http://up.test/ accepts our key (a@b.c)"), std::string::npos) << out;
  EXPECT_NE(out.find("relay token approved in Claude Code (\xE2\x80\xA6" + std::string(kSuffix) + ")"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("ANTHROPIC_API_KEY"), std::string::npos);
}

// Each case writes settings, optionally behind a symlink, with a given mode, then runs with the
// fix flag. A suffix found under rejected moves to approved, leaving rejected empty. Missing keys
// are created. The file is rewritten pretty-printed with 2-space indent; here the keys come out in
// alphabetical order. An already approved suffix leaves the file and its text untouched.
TEST_F(DoctorTest, FixApprovesTheSuffix) {
  put(in_.relay_token_path, kToken);
  struct Case {
    std::string before;
    bool symlink;
    mode_t mode;
    bool changes;
    std::string after;
  };
  const std::string pretty = "{\n  \"customApiKeyResponses\": {\n    \"approved\": [\n      \"" + std::string(kSuffix) +
                             "\"\n    ],\n    \"rejected\": []\n  },\n  \"z\": 1\n}";
  const Case cases[] = {
      {R"({"z":1,"customApiKeyResponses":{"rejected":["cdef0123456789abcdef"]}})", false, 0640, true, pretty},
      {R"({"z":1})", true, 0600, true, pretty},
      {R"({"customApiKeyResponses":{"approved":["cdef0123456789abcdef"]}})", false, 0644, false, {}},
  };
  for (const Case& c : cases) {
    fs::remove(settings());
    const fs::path real = root_ / "dotfiles" / "claude.json";
    // For the symlink case the content lives in dotfiles/claude.json and ~/.claude.json links to
    // it. Checks read `file`, so they see the target that was rewritten through the link.
    const fs::path file = c.symlink ? real : settings();
    put(file, c.before);
    ::chmod(file.c_str(), c.mode);
    if (c.symlink) fs::create_symlink(real, settings());
    std::string out;
    run_doctor(in_, true, out);
    EXPECT_EQ(out.find("approved the relay token in ~/.claude.json") != std::string::npos, c.changes) << out;
    EXPECT_EQ(slurp(file), c.changes ? c.after : c.before) << c.before;
    // The link itself must survive the rewrite and not be replaced by a plain file.
    EXPECT_EQ(fs::is_symlink(settings()), c.symlink);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    // No temporary file is left beside the target after the run.
    EXPECT_FALSE(fs::exists(file.string() + ".quorvane-tmp"));
  }
  // A file that is not an object keeps its content.
  fs::remove(settings());
  put(settings(), "[1]");
  std::string out;
  run_doctor(in_, true, out);
  EXPECT_NE(out.find("fix failed             ~/.claude.json is not an object"), std::string::npos) << out;
  EXPECT_EQ(slurp(settings()), "[1]");
}

// A failed fix prints the system message and "(os error N)". A missing settings file fails the
// read with errno 2. A directory already sitting at the .quorvane-tmp path fails the write with
// errno 17, and the original "{}" is left as it was.
TEST_F(DoctorTest, FixFailuresCarryTheSystemErrorNumber) {
  put(in_.relay_token_path, kToken);
  const std::string fail = "  \xE2\x9C\x97 fix failed             ";
  struct Case {
    bool settings_exist;
    bool tmp_is_dir;
    std::string want;
  };
  const Case cases[] = {
      {false, false, fail + "read " + settings().string() + ": No such file or directory (os error 2)\n"},
      {true, true, fail + "write " + settings().string() + ".quorvane-tmp: File exists (os error 17)\n"},
  };
  for (const Case& c : cases) {
    fs::remove_all(settings());
    fs::remove_all(settings().string() + ".quorvane-tmp");
    if (c.settings_exist) put(settings(), "{}");
    if (c.tmp_is_dir) fs::create_directories(settings().string() + ".quorvane-tmp");
    std::string out;
    run_doctor(in_, true, out);
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
    if (c.settings_exist) {
      EXPECT_EQ(slurp(settings()), "{}");
    }
  }
}

TEST_F(DoctorTest, RemoteLinesShowTheEndpointAsStored) {
  model::RemoteEndpoint ep;
  ep.id = "e1";
  ep.label = "Up";
  ep.url = "http://up.test:8/";
  ep.relay_token = "rt";
  in_.prefs.remote_endpoints.push_back(ep);
  in_.prefs.relay_endpoint_id = "e1";
  const std::string hint = std::string(26, ' ') + " \xE2\x86\x92 ";
  // The body is one two-byte character plus 130 x's (131 characters). The hint keeps the first 120
  // characters, which is the 121 bytes in the expected text.
  const std::string body = "\xC3\xA9" + std::string(130, 'x');
  struct Case {
    long status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {200, "{}", "  \xE2\x9C\x93 remote                 http://up.test:8/ accepts our key (key accepted)\n"},
      {401, "", "  \xE2\x9C\x97 remote                 http://up.test:8/ rejected our key (401)\n"},
      {502, body,
       "  \xE2\x97\x8B remote                 http://up.test:8/me/usage \xE2\x86\x92 502\n" + hint +
           body.substr(0, 2 + 119) + "\n"},
      {418, "", "  \xE2\x97\x8B remote                 http://up.test:8/me/usage \xE2\x86\x92 418\n" + hint + "\n"},
      // The proxy's own words are shown with their control characters escaped.
      {200, R"({"account":{"email":"a\u001b]0;x\u0007@b"}})",
       "  \xE2\x9C\x93 remote                 http://up.test:8/ accepts our key (a\\u{1b}]0;x\\u{7}@b)\n"},
      {502, "bad\r\x1b[2J", "  \xE2\x97\x8B remote                 http://up.test:8/me/usage \xE2\x86\x92 502\n" + hint +
                                 "bad\\r\\u{1b}[2J\n"},
  };
  for (const Case& c : cases) {
    // The lambda holds c by reference, which is fine because in_.usage is replaced before c goes
    // out of scope each iteration.
    in_.usage = [&](const model::RemoteEndpoint&) { return lib::Result<ApiReply>(ApiReply{c.status, c.body}); };
    std::string out;
    run_doctor(in_, false, out);
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace quorvane::cli
