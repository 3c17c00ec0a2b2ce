// The executable's own answers: exit statuses and which stream gets what.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Run {
  int status = -1;
  std::string out, err;
};

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string quote(const std::string& w) {
  std::string q = "'";
  for (char ch : w) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return q + "'";
}

// The executable under test: $QV_BINARY, else the build tree's copy next to
// this test binary (tests/cli/cli_tests -> ../../quorvane-headless).
std::string binary() {
  if (const char* env = std::getenv("QV_BINARY"); env && *env) return env;
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string self(buf, static_cast<std::size_t>(n));
  for (int up = 0; up < 3; ++up) self = self.substr(0, self.rfind('/'));
  const std::string candidate = self + "/quorvane-headless";
  return ::access(candidate.c_str(), X_OK) == 0 ? candidate : std::string();
}

Run run(const std::vector<std::string>& words) {
  const std::string bin = binary();
  Run r;
  if (bin.empty()) return r;
  char dir[] = "/tmp/qv-cli-XXXXXX";
  if (!::mkdtemp(dir)) return r;
  const std::string d = dir;
  std::string cmd = "HOME=" + d + " XDG_STATE_HOME=" + d + " XDG_CONFIG_HOME=" + d + " " + quote(bin);
  for (const auto& w : words) cmd += " " + quote(w);
  cmd += " >" + d + "/out 2>" + d + "/err </dev/null";
  const int st = std::system(cmd.c_str());
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = slurp(d + "/out");
  r.err = slurp(d + "/err");
  std::system(("rm -rf " + quote(d)).c_str());
  return r;
}

}  // namespace

TEST(Process, VersionLine) {
  if (binary().empty()) GTEST_SKIP() << "no quorvane-headless binary";
  for (const char* flag : {"-V", "--version"}) {
    auto r = run({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "quorvane-headless 0.5.0-dev\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Process, UsageErrorsWriteOnlyStderrAndExit2) {
  if (binary().empty()) GTEST_SKIP() << "no quorvane-headless binary";
  const std::vector<std::vector<std::string>> cases = {
      {"tabs", "--version"}, {"tab"}, {"Tabs"}, {"--read-only", "--read-only"}, {"--relay=1"}, {"-r"},
      {"settings", "--pty-cols", "65536"}, {"bench", "--mb", "8", "--mb", "16"}, {"settings", "--pty-cols", "-0"},
  };
  for (const auto& words : cases) {
    auto r = run(words);
    EXPECT_EQ(r.status, 2) << words.front();
    EXPECT_EQ(r.out, "") << words.front();
    EXPECT_NE(r.err, "") << words.front();
  }
}

TEST(Process, HelpGoesToStdout) {
  if (binary().empty()) GTEST_SKIP() << "no quorvane-headless binary";
  auto a = run({"help", "bench"});
  auto b = run({"bench", "--help"});
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.err, "");
  EXPECT_EQ(a.out, b.out);
  auto top = run({"--help"});
  EXPECT_EQ(top.status, 0);
  EXPECT_EQ(top.out.find("check-crypto"), std::string::npos);
}

TEST(Process, SubcommandReachesTheClientRunner) {
  if (binary().empty()) GTEST_SKIP() << "no quorvane-headless binary";
  // No daemon in the throw-away home: the tabs command itself reports it.
  auto r = run({"tabs", "--read-only"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("tabs: ", 0), 0u) << r.err;
  EXPECT_EQ(r.status, 1);
}
