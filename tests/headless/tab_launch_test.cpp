/*
 * Tests the pure pieces of starting a tab's agent or shell: checking agent session ids, the resume
 * command per agent kind, the `-i -c` script `agent_launch_args` builds from a services fake,
 * shell choice by an existence predicate, and `compose_launch_line`, which merges the daemon's,
 * terminal, extra and caller variables, either inheriting or handing over a cleared environment.
 */
#include "headless/tab_launch.h"

#include <gtest/gtest.h>

namespace qh = quorvane::headless;

namespace {

// Ids of up to 128 characters like those in the passing cases are accepted; 129 characters, the
// empty string, spaces, newlines and shell syntax such as ';' or '$(' are refused.
TEST(SessionId, Validation) {
  EXPECT_TRUE(qh::valid_agent_session_id("0b1c2d3e-aaaa-bbbb-cccc-1234567890ab"));
  EXPECT_TRUE(qh::valid_agent_session_id("a.b_c:d-e"));
  EXPECT_TRUE(qh::valid_agent_session_id(std::string(128, 'x')));
  EXPECT_FALSE(qh::valid_agent_session_id(std::string(129, 'x')));
  EXPECT_FALSE(qh::valid_agent_session_id(""));
  EXPECT_FALSE(qh::valid_agent_session_id("abc; rm -rf ~"));
  EXPECT_FALSE(qh::valid_agent_session_id("a$(x)"));
  EXPECT_FALSE(qh::valid_agent_session_id("a b"));
  EXPECT_FALSE(qh::valid_agent_session_id("a\nb"));
}

TEST(ResumeCommand, ByKind) {
  struct Case {
    const char* kind;
    const char* sid;
    bool plan;
    const char* want;  // nullptr: none
  };
  // claude ignores the plan flag and still builds a command for an empty id; vexlet appends --plan
  // only when asked; brain ignores both id and flag; an unknown or empty kind gives no command.
  const Case cases[] = {
      {"claude", "s1", false, "claude --resume s1"},
      {"claude", "s1", true, "claude --resume s1"},
      {"claude", "", false, "claude --resume "},
      {"vexlet", "s2", true, "vexlet-agent --resume s2 --plan"},
      {"vexlet", "s2", false, "vexlet-agent --resume s2"},
      {"brain", "anything", false, "quorvane-headless brain"},
      {"brain", "", true, "quorvane-headless brain"},
      {"codex", "s3", false, nullptr},
      {"", "s3", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    auto got = qh::agent_resume_command(c.kind, c.sid, c.plan);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The fields are set per case; the paths are built from kind and id so the expected scripts can
// name them.
class FakeAgents : public qh::AgentLaunchServices {
 public:
  std::optional<std::string> tracer;
  bool frames = false;
  std::optional<std::string> agent_trace_wrap() override { return tracer; }
  bool frame_timing_enabled() override { return frames; }
  std::string agent_trace_path(std::string_view kind, std::string_view sid) override {
    return "/state/agent_trace_" + std::string(kind) + "_" + std::string(sid) + ".txt";
  }
  std::string agent_frames_path(std::string_view kind, std::string_view sid) override {
    return "/state/agent_frames_" + std::string(kind) + "_" + std::string(sid) + ".jsonl";
  }
};

TEST(LaunchArgs, Scripts) {
  FakeAgents agents;
  // Every script starts with this screen-clearing printf.
  const std::string clear = "printf '\\033[3J\\033[H\\033[2J'; ";
  struct Case {
    const char* what;
    std::optional<std::string> tracer;
    bool frames;
    std::optional<std::string> exec_name;
    std::string script;
  };
  // `-a` names the process, with a single quote written as `'\''`; a tracer wraps the command with
  // -f -c -o and the trace path; frame timing puts two variable assignments in front of exec.
  const Case cases[] = {
      {"exec name", std::nullopt, false, "Terminal 2", clear + "exec -a 'Terminal 2' claude --resume sid-1"},
      {"no exec name", std::nullopt, false, std::nullopt, clear + "exec claude --resume sid-1"},
      {"quote in name", std::nullopt, false, "Bob's tab", clear + "exec -a 'Bob'\\''s tab' claude --resume sid-1"},
      {"tracing", "/usr/bin/strace", false, std::nullopt,
       clear + "exec '/usr/bin/strace' -f -c -o '/state/agent_trace_claude_sid-1.txt' claude --resume sid-1"},
      {"frame timing", std::nullopt, true, "T",
       clear + "CLAUDE_CODE_FRAME_TIMING_LOG='/state/agent_frames_claude_sid-1.jsonl' CLAUDE_CODE_DEBUG_REPAINTS=1 "
               "exec -a 'T' claude --resume sid-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    agents.tracer = c.tracer;
    agents.frames = c.frames;
    auto args = qh::agent_launch_args("claude", "sid-1", false, c.exec_name, agents);
    ASSERT_TRUE(args.has_value());
    EXPECT_EQ(*args, (std::vector<std::string>{"-i", "-c", c.script}));
  }
  // A kind with no resume command gives no arguments at all.
  EXPECT_FALSE(qh::agent_launch_args("other", "sid", false, std::nullopt, agents).has_value());
}

TEST(Shell, Choice) {
  // The predicate stands for whether a path exists: /bin/bash when it does, else /bin/sh, which is
  // not bash-like; zsh counts as bash-like, dash does not.
  auto bash = qh::choose_shell([](const std::string& p) { return p == "/bin/bash"; });
  EXPECT_EQ(bash.path, "/bin/bash");
  EXPECT_TRUE(bash.bash_like);
  auto sh = qh::choose_shell([](const std::string&) { return false; });
  EXPECT_EQ(sh.path, "/bin/sh");
  EXPECT_FALSE(sh.bash_like);
  EXPECT_TRUE(qh::shell_is_bash_like("/usr/bin/zsh"));
  EXPECT_FALSE(qh::shell_is_bash_like("/bin/dash"));
}

// Builds enabled settings whose `daemon_var` looks names up in a copy of `daemon` captured by
// value, giving nullopt for names not in it.
qh::ClearEnvSettings cleared(std::map<std::string, std::string> daemon, qh::EnvMap vars = {}) {
  qh::ClearEnvSettings s;
  s.enabled = true;
  s.vars = std::move(vars);
  s.daemon_var = [daemon](const std::string& name) -> std::optional<std::string> {
    auto it = daemon.find(name);
    if (it == daemon.end()) return std::nullopt;
    return it->second;
  };
  return s;
}

TEST(LaunchLine, PlainTabInheritsWithOverlay) {
  const qh::ShellChoice shell{"/bin/bash", true};
  const qh::EnvMap caller{{"_TAB_ID", "t"}, {"TERM", "vt100"}, {"DO_NOT_TRACK", "0"}};
  // Without launch args the shell runs with no arguments and inherits the environment; the
  // caller's TERM and DO_NOT_TRACK override the terminal defaults, while COLORTERM, absent from
  // the caller, comes from them.
  auto line = qh::compose_launch_line(shell, std::nullopt, caller, true, {});
  EXPECT_EQ(line.program, "/bin/bash");
  EXPECT_TRUE(line.args.empty());
  EXPECT_FALSE(line.clear_env);
  EXPECT_EQ(line.env.at("TERM"), "vt100");  // a user TERM wins
  EXPECT_EQ(line.env.at("COLORTERM"), "truecolor");
  EXPECT_EQ(line.env.at("DO_NOT_TRACK"), "0");
  EXPECT_EQ(line.env.at("_TAB_ID"), "t");
}

TEST(LaunchLine, ClearedEnvironmentTable) {
  const qh::ShellChoice shell{"/bin/bash", true};
  // Of the daemon's variables only allowlisted, non-empty, valid UTF-8 ones are carried over:
  // HOME, USER and LC_ALL here.
  const std::map<std::string, std::string> daemon{{"HOME", "/home/u"},
                                                  {"USER", "u"},
                                                  {"LANG", ""},             // empty: left out
                                                  {"TZ", "Bad\xff"},        // not UTF-8: left out
                                                  {"SECRET", "daemon-only"},  // not allowlisted
                                                  {"LC_ALL", "C.UTF-8"}};
  const qh::EnvMap vars{{"EXTRA", "x"}, {"TERM", "from-vars"}};
  const qh::EnvMap caller{{"QUORVANE_API_TOKEN", "tok"}, {"EXTRA", "caller"}};
  auto line = qh::compose_launch_line(shell, std::vector<std::string>{"-i", "-c", "script"}, caller, false,
                                      cleared(daemon, vars));
  EXPECT_EQ(line.program, "/bin/bash");  // no env -i words: the environment is handed over whole
  EXPECT_EQ(line.args, (std::vector<std::string>{"-i", "-c", "script"}));
  EXPECT_TRUE(line.clear_env);
  // The results show the layering: PATH gets its default since the daemon has none; TERM from
  // `vars` beats the terminal map; EXTRA from the caller beats `vars`; with the colour argument
  // false there is no COLORTERM.
  const qh::EnvMap want{{"HOME", "/home/u"},
                        {"USER", "u"},
                        {"LC_ALL", "C.UTF-8"},
                        {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
                        {"TERM", "from-vars"},
                        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                        {"DISABLE_TELEMETRY", "1"},
                        {"DO_NOT_TRACK", "1"},
                        {"CLAUDE_CODE_DISABLE_FEEDBACK_SURVEY", "1"},
                        {"EXTRA", "caller"},
                        {"QUORVANE_API_TOKEN", "tok"}};
  EXPECT_EQ(line.env, want);
  // The token reaches the shell only through its environment, never through its arguments.
  for (const auto& a : line.args) EXPECT_EQ(a.find("tok"), std::string::npos);
}

TEST(LaunchLine, ClearedEnvironmentPathDefaults) {
  const qh::ShellChoice shell{"/bin/sh", false};
  // A missing PATH and an empty PATH both fall back to the default list.
  for (auto daemon : {std::map<std::string, std::string>{}, std::map<std::string, std::string>{{"PATH", ""}}}) {
    auto line = qh::compose_launch_line(shell, std::nullopt, {}, true, cleared(daemon));
    EXPECT_EQ(line.env.at("PATH"), "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    EXPECT_EQ(line.env.at("TERM"), "xterm-256color");
    EXPECT_EQ(line.env.at("COLORTERM"), "truecolor");
  }
  // A non-empty daemon PATH is kept as it is.
  auto kept = qh::compose_launch_line(shell, std::nullopt, {}, true, cleared({{"PATH", "/opt/bin"}}));
  EXPECT_EQ(kept.env.at("PATH"), "/opt/bin");
}

}  // namespace
