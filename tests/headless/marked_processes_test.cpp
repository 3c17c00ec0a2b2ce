// Finding a tab's programs by the mark they inherit, in a fixture process
// table: which processes below the daemon are taken, passed over or looked
// into, and how the mark and the children lists are read.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "headless/marked_processes.h"
#include "headless/process_tree.h"

namespace qh = quorvane::headless;
namespace fs = std::filesystem;

namespace {

using namespace std::string_literals;

// A fixture /proc: per process its threads' children lists and, when
// given, its environment block.
class FakeProc {
 public:
  FakeProc() : root_(fs::temp_directory_path() / ("qv-fake-proc-" + std::to_string(::getpid()))) {
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~FakeProc() { fs::remove_all(root_); }

  void thread_children(pid_t pid, pid_t tid, const std::string& text) {
    const fs::path dir = root_ / std::to_string(pid) / "task" / std::to_string(tid);
    fs::create_directories(dir);
    std::ofstream(dir / "children") << text;
  }
  void children(pid_t pid, const std::vector<pid_t>& kids) {
    std::string text;
    for (pid_t k : kids) text += std::to_string(k) + " ";
    thread_children(pid, pid, text);
  }
  void environ(pid_t pid, const std::string& block) {
    fs::create_directories(root_ / std::to_string(pid));
    std::ofstream(root_ / std::to_string(pid) / "environ", std::ios::binary) << block;
  }
  void marked(pid_t pid, const std::string& id) { environ(pid, "PATH=/bin\0_TAB_ID="s + id + "\0HOME=/h\0"s); }

  quorvane::agent_probe::ProcFs proc() const { return quorvane::agent_probe::ProcFs(root_); }

 private:
  fs::path root_;
};

std::set<pid_t> as_set(const std::vector<pid_t>& v) { return std::set<pid_t>(v.begin(), v.end()); }

}  // namespace

TEST(MarkedProcesses, TakesMarkedSubtreesBelowTheDaemonOnly) {
  FakeProc p;
  const pid_t self = 100;
  // The daemon: two threads, each with children of its own.
  p.thread_children(self, 100, "200 300 500 ");
  p.thread_children(self, 101, "400 600 700 800");
  p.marked(self, "A");   // never listed itself
  p.marked(200, "A");    // the tab's shell
  p.children(200, {201});
  p.environ(201, "PATH=/bin\0"s);  // below the shell: lineage, no mark needed
  p.marked(300, "A");    // a setsid program adopted by the daemon
  p.children(300, {301});
  p.environ(301, "");    // its child cleared its environment: still taken
  p.children(301, {302});
  p.marked(400, "B");    // another tab's program, with whatever it started
  p.children(400, {401});
  p.marked(401, "A");
  p.environ(500, "PATH=/bin\0"s);  // an unmarked helper is looked into
  p.children(500, {501});
  p.marked(501, "A");
  p.children(600, {601});          // unreadable environment: looked into
  p.marked(601, "A");
  p.marked(700, "A-other");        // another id that starts alike
  p.environ(800, "X_TAB_ID=A\0_TAB_ID=C\0_TAB_ID=A\0"s);  // the first entry of the name counts
  p.marked(900, "A");              // not below the daemon: never taken

  const auto proc = p.proc();
  EXPECT_EQ(as_set(qh::marked_tab_processes(proc, self, "A")), (std::set<pid_t>{200, 201, 300, 301, 302, 501, 601}));
  EXPECT_EQ(as_set(qh::marked_tab_processes(proc, self, "B")), (std::set<pid_t>{400, 401}));
  EXPECT_EQ(as_set(qh::marked_tab_processes(proc, self, "C")), (std::set<pid_t>{800}));
  EXPECT_TRUE(qh::marked_tab_processes(proc, self, "").empty());
  EXPECT_TRUE(qh::marked_tab_processes(proc, self, "Z").empty());
}

TEST(MarkedProcesses, ACycleOrALoopBackToTheDaemonEnds) {
  FakeProc p;
  p.children(100, {200});
  p.marked(200, "A");
  p.children(200, {201, 100});  // a torn read: never the daemon, never twice
  p.children(201, {200});
  EXPECT_EQ(as_set(qh::marked_tab_processes(p.proc(), 100, "A")), (std::set<pid_t>{200, 201}));
}

TEST(ProcessTree, ChildrenOfEveryThreadOnce) {
  FakeProc p;
  p.thread_children(10, 10, "11 12\n");
  p.thread_children(10, 13, "12 14 x 0");
  EXPECT_EQ(qh::children_of(p.proc(), 10), (std::vector<pid_t>{11, 12, 14}));
  EXPECT_TRUE(qh::children_of(p.proc(), 99).empty());
  EXPECT_TRUE(qh::children_of(p.proc(), 0).empty());
}

TEST(ProcessTree, EnvEntry) {
  struct Case {
    std::string block;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"_TAB_ID=a\0"s, "a"},
      {"_TAB_ID=a"s, "a"},                       // no final NUL
      {"_TAB_ID=\0"s, ""},                       // empty value
      {"_TAB_ID\0"s, std::nullopt},              // no "="
      {"_TAB_IDX=a\0"s, std::nullopt},           // a longer name
      {"X_TAB_ID=a\0"s, std::nullopt},           // a name that ends alike
      {"A=1\0_TAB_ID=b=c\0_TAB_ID=d\0"s, "b=c"},  // the first one, "=" kept
      {""s, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = qh::env_entry(c.block, "_TAB_ID");
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want) << c.block;
  }
}
