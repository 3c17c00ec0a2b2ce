// Per-tab SSH agents with the system's ssh-agent and ssh-add, on sockets in a
// short temporary runtime directory. Every agent a test starts is stopped by
// the test (agents outlive their starter by design).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <thread>

#include "lib/file_io.h"
#include "lib/log.h"
#include "lib/log_ring.h"
#include "lib/process_stat.h"
#include "lib/run_program.h"
#include "ssh_agent/ssh_agent.h"

namespace quorvane::ssh_agent {
namespace {

namespace fs = std::filesystem;

TEST(SshAgentNames, SocketNameIsTheIdsCrc32) {
  EXPECT_EQ(socket_file_name(""), "00000000.sock");
  EXPECT_EQ(socket_file_name("a"), "e8b7be43.sock");
  EXPECT_EQ(socket_file_name("123456789"), "cbf43926.sock");
  EXPECT_EQ(socket_file_name("tab"), socket_file_name("tab"));
  EXPECT_NE(socket_file_name("tab"), socket_file_name("tab2"));
}

TEST(SshAgentNames, AgentPidFromItsOutput) {
  const struct {
    const char* out;
    std::uint32_t pid;
  } cases[] = {
      {"SSH_AUTH_SOCK=/x.sock; export SSH_AUTH_SOCK;\nSSH_AGENT_PID=4321; export SSH_AGENT_PID;\necho Agent pid 4321;\n",
       4321},
      {"setenv SSH_AGENT_PID 77;\n", 77},
      {"echo no pid here\n", 0},
      {"SSH_AGENT_PID=; SSH_AGENT_PID=5", 0},  // only up to the next marker
      {"SSH_AGENT_PID=4294967296;", 0},
      {"SSH_AGENT_PID=4294967295;", 4294967295u},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_agent_pid(c.out), c.pid) << c.out;
}

class Agents : public ::testing::Test {
 protected:
  void SetUp() override {
    lib::install_daemon_logger();
    // Socket paths must stay below 108 bytes.
    char tmpl[] = "/tmp/qv-ssh-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    host_.getenv = [this](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == kRuntimeDirEnv && runtime_) return runtime_;
      return std::nullopt;
    };
    host_.state_dir = [this] { return dir_ / "state"; };
    runtime_ = dir_.string();
  }
  void TearDown() override {
    for (const auto& id : started_) agents().stop(id);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  SshAgents& agents() {
    if (!agents_) agents_ = std::make_unique<SshAgents>(host_);
    return *agents_;
  }
  std::optional<fs::path> start(const std::string& id, const std::optional<std::string>& key = std::nullopt) {
    started_.push_back(id);
    return agents().start(id, key);
  }
  // `ssh-add -l` against the socket: 0 with keys, 1 without, 2 no agent.
  static int list_keys(const fs::path& socket) {
    lib::RunRequest req;
    req.program = "ssh-add";
    req.args = {"-l"};
    req.env.emplace_back(kAuthSockEnv, socket.string());
    auto r = lib::run_program(req);
    return r.ok() && r->exit_code ? *r->exit_code : -1;
  }
  static bool process_gone(std::uint32_t pid) {
    for (int i = 0; i < 200; ++i) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const auto close = all.rfind(')');
      if (all.empty() || (close != std::string::npos && all.compare(close + 2, 1, "Z") == 0)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  static bool warned(const std::string& text) {
    for (const auto& e : lib::log_ring_tail(500)) {
      if (e.level == "WARN" && e.target == kLogTarget && e.msg == text) return true;
    }
    return false;
  }

  fs::path dir_;
  std::optional<std::string> runtime_;
  AgentHost host_ = live_agent_host();
  std::unique_ptr<SshAgents> agents_;
  std::vector<std::string> started_;
};

TEST_F(Agents, SocketDirFollowsTheRuntimeDirElseTheStateDir) {
  EXPECT_EQ(agents().socket_dir(), dir_ / "quorvane" / "ssh");
  runtime_.reset();
  EXPECT_EQ(agents().socket_dir(), dir_ / "state" / "quorvane" / "ssh");
  for (const char* unusable : {"", "relative/dir"}) {
    runtime_ = unusable;
    EXPECT_EQ(agents().socket_dir(), dir_ / "state" / "quorvane" / "ssh") << unusable;
  }
}

TEST_F(Agents, StartsOneAgentPerTabOnItsOwnSocket) {
  // A stale file where the socket goes is replaced.
  fs::create_directories(dir_ / "quorvane" / "ssh");
  std::ofstream(dir_ / "quorvane" / "ssh" / socket_file_name("tab-1")) << "stale";

  const auto socket = start("tab-1");
  ASSERT_TRUE(socket.has_value());
  EXPECT_EQ(*socket, dir_ / "quorvane" / "ssh" / socket_file_name("tab-1"));
  EXPECT_TRUE(fs::is_socket(*socket));
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "quorvane" / "ssh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(list_keys(*socket), 1);  // an agent without keys

  const auto handle = agents().handle("tab-1");
  ASSERT_TRUE(handle.has_value());
  EXPECT_NE(handle->pid, 0u);
  EXPECT_TRUE(handle->start_time.has_value());

  // A registered tab gets its socket back; no second agent starts.
  EXPECT_EQ(start("tab-1"), socket);
  EXPECT_EQ(agents().handle("tab-1")->pid, handle->pid);

  // Another tab, another agent.
  const auto other = start("tab-2");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, *socket);
  EXPECT_NE(agents().handle("tab-2")->pid, handle->pid);

  agents().stop("tab-1");
  EXPECT_FALSE(fs::exists(*socket));
  EXPECT_TRUE(process_gone(handle->pid));
  EXPECT_EQ(agents().handle("tab-1"), std::nullopt);
  EXPECT_TRUE(fs::is_socket(*other));
  agents().stop("tab-1");  // nothing registered: nothing happens
}

TEST_F(Agents, LoadsAKeyInTheBackground) {
  const fs::path key = dir_ / "id_test";
  lib::RunRequest gen;
  gen.program = "ssh-keygen";
  gen.args = {"-q", "-t", "ed25519", "-N", "", "-f", key.string()};
  auto made = lib::run_program(gen);
  ASSERT_TRUE(made.ok() && made->success());

  const auto socket = start("keyed", key.string());
  ASSERT_TRUE(socket.has_value());
  int listed = -1;
  for (int i = 0; i < 300 && listed != 0; ++i) {
    listed = list_keys(*socket);
    if (listed != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(listed, 0);
}

TEST_F(Agents, AKeyThatCannotBeLoadedIsWarnedAboutAndTheAgentStays) {
  for (const std::string& key : {std::string("/nonexistent/key"), std::string()}) {
    const std::string id = "bad-key-" + std::to_string(key.size());
    const auto socket = start(id);
    ASSERT_TRUE(socket.has_value());
    ssh_add_key_thread(key, *socket, id);
    EXPECT_TRUE(warned("ssh_agent: ssh-add " + key + " for tab " + id +
                       " exited exit status 1 (encrypted key? load it in the tab)"))
        << key;
    EXPECT_EQ(list_keys(*socket), 1);
  }
  // A path that looks like an option is still a path.
  const auto socket = start("dash");
  ssh_add_key_thread("-D", *socket, "dash");
  EXPECT_TRUE(warned("ssh_agent: ssh-add -D for tab dash exited exit status 1 (encrypted key? load it in the tab)"));
}

TEST_F(Agents, FailuresLeaveTheTabWithoutAnAgent) {
  host_.agent_program = (dir_ / "no-such-agent").string();
  EXPECT_EQ(start("t"), std::nullopt);
  lib::RunRequest missing;
  missing.program = host_.agent_program;
  EXPECT_TRUE(warned("ssh_agent: could not spawn ssh-agent for tab t: " + lib::run_program(missing).error().message));

  agents_.reset();
  host_.agent_program = "false";
  EXPECT_EQ(start("t"), std::nullopt);
  EXPECT_TRUE(warned("ssh_agent: ssh-agent exited exit status 1 for tab t; no per-tab agent"));

  agents_.reset();
  host_.agent_program = "ssh-agent";
  runtime_ = (dir_ / "file").string();
  std::ofstream(dir_ / "file") << "x";
  EXPECT_EQ(start("t"), std::nullopt);
  EXPECT_EQ(agents().handle("t"), std::nullopt);
}

// A socket folder that is not a private folder of this user's (a link to
// another folder, here one of this user's) gets no socket, through the
// link or otherwise: no agent is run, the tab runs without one and the
// warning says why; the folder the link points to is left as it was.
TEST_F(Agents, NoSocketIsMadeThroughASocketFolderThatIsALink) {
  // A stand-in agent that says it ran.
  const fs::path ran = dir_ / "ran";
  const fs::path fake = dir_ / "fake-agent";
  std::ofstream(fake) << "#!/bin/sh\ntouch " << ran.string() << "\necho started\n";
  fs::permissions(fake, fs::perms::owner_all);
  host_.agent_program = fake.string();
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  fs::create_directories(dir_ / "quorvane");
  fs::create_symlink(elsewhere, dir_ / "quorvane" / "ssh");

  EXPECT_EQ(start("linked"), std::nullopt);
  EXPECT_FALSE(fs::exists(ran)) << "no agent is run";
  EXPECT_EQ(agents().handle("linked"), std::nullopt);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(fs::status(elsewhere).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_TRUE(warned("ssh_agent: socket dir " + (dir_ / "quorvane" / "ssh").string() +
                     " is not a private folder of this user (a symbolic link); tab linked runs without SSH_AUTH_SOCK"));

  // The same folder, the link gone: a folder of this user's open to
  // others is made private and used.
  fs::remove(dir_ / "quorvane" / "ssh");
  fs::create_directories(dir_ / "quorvane" / "ssh");
  fs::permissions(dir_ / "quorvane" / "ssh", fs::perms::all);
  const auto socket = start("linked");
  ASSERT_TRUE(socket.has_value());
  EXPECT_TRUE(fs::exists(ran));
  EXPECT_EQ(fs::status(dir_ / "quorvane" / "ssh").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(Agents, AnAgentWithoutAKnownPidIsOnlyUnlinked) {
  // A stand-in agent that creates nothing and prints no pid.
  const fs::path fake = dir_ / "fake-agent";
  std::ofstream(fake) << "#!/bin/sh\necho started\n";
  fs::permissions(fake, fs::perms::owner_all);
  host_.agent_program = fake.string();
  const auto socket = start("quiet");
  ASSERT_TRUE(socket.has_value());
  EXPECT_EQ(agents().handle("quiet")->pid, 0u);
  std::ofstream(*socket) << "placeholder";
  agents().stop("quiet");
  EXPECT_FALSE(fs::exists(*socket));
}

TEST_F(Agents, AStopSignalsOnlyTheAgentItStarted) {
  const auto socket = start("checked");
  ASSERT_TRUE(socket.has_value());
  const auto real = agents().handle("checked");
  ASSERT_TRUE(real.has_value());

  // A process that is no ssh-agent under a remembered pid is left alone.
  const pid_t other = ::fork();
  if (other == 0) {
    for (;;) ::pause();
  }
  // Register the other process as if it were this tab's agent.
  fs::path fake = dir_ / "pid-agent";
  std::ofstream(fake) << "#!/bin/sh\necho SSH_AGENT_PID=" << other << "\n";
  fs::permissions(fake, fs::perms::owner_all);
  AgentHost h = host_;
  h.agent_program = fake.string();
  h.getenv = [this](const char*) -> std::optional<std::string> { return (dir_ / "other").string(); };
  SshAgents impostor(h);
  ASSERT_TRUE(impostor.start("x", std::nullopt).has_value());
  EXPECT_EQ(impostor.handle("x")->pid, static_cast<std::uint32_t>(other));
  impostor.stop("x");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int st = 0;
  EXPECT_EQ(::waitpid(other, &st, WNOHANG), 0);  // still running
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);

  agents().stop("checked");
  EXPECT_TRUE(process_gone(real->pid));
}

// A daemon killed before its tab list was saved: the next start ends the
// recorded agents no restored tab asks for, and only those.
TEST_F(Agents, AStartEndsTheRecordedAgentsNoTabOwns) {
  const auto left = start("left-behind");
  const auto owned = start("still-wanted");
  ASSERT_TRUE(left && owned);
  const auto left_pid = agents().handle("left-behind")->pid;
  const auto owned_pid = agents().handle("still-wanted")->pid;
  ASSERT_TRUE(agents().record_path().has_value());

  // The next run: a registry of its own over the same state folder.
  SshAgents next(host_);
  next.end_unowned_agents({"still-wanted"});
  EXPECT_TRUE(process_gone(left_pid));
  EXPECT_FALSE(fs::exists(*left));
  EXPECT_EQ(list_keys(*owned), 1);
  EXPECT_EQ(::kill(static_cast<pid_t>(owned_pid), 0), 0);
}

// A daemon killed while its agent starts: the record already names the
// socket, so the next start ends that agent, found by its socket.
TEST_F(Agents, AnAgentWhoseStartWasCutShortIsEndedByItsSocket) {
  const fs::path record = *agents().record_path();
  const fs::path seen = dir_ / "record-while-starting";
  const fs::path wrapper = dir_ / "recording-agent";
  std::ofstream(wrapper) << "#!/bin/sh\ncp '" << record.string() << "' '" << seen.string() << "'\nexec ssh-agent \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  host_.agent_program = wrapper.string();
  agents_.reset();
  const auto socket = start("cut-short");
  ASSERT_TRUE(socket.has_value());
  const auto pid = agents().handle("cut-short")->pid;
  ASSERT_NE(pid, 0u);
  const std::string at_start = lib::read_whole_file(seen).value_or("");
  EXPECT_EQ(at_start, "0 0 " + socket->string() + "\n");

  // What a kill at that moment leaves; the next run's own registry.
  std::ofstream(record, std::ios::trunc) << at_start;
  SshAgents(host_).end_unowned_agents({});
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(fs::exists(*socket));
}

// A recorded pid that now names another process, and a record a read-only
// daemon never keeps: nothing is signalled.
TEST_F(Agents, ARecordedPidIsSignalledOnlyWhileItIsThatAgent) {
  const pid_t other = ::fork();
  if (other == 0) {
    for (;;) ::pause();
  }
  SshAgents first(host_);
  const fs::path record = *first.record_path();
  fs::create_directories(record.parent_path());
  std::ofstream(record) << other << " 12345 " << (dir_ / "x.sock").string() << "\n";
  SshAgents(host_).end_unowned_agents({});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int st = 0;
  EXPECT_EQ(::waitpid(other, &st, WNOHANG), 0);  // still running
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);

  AgentHost read_only = host_;
  read_only.keep_record = false;
  EXPECT_EQ(SshAgents(read_only).record_path(), std::nullopt);
}

// A listening-socket file at `path` (what an agent leaves behind), made by
// binding a socket there; the socket itself is closed.
bool make_socket_file(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// The record's agents over a planted process tree: every process is a set of
// files below a fixture /proc, process descriptors are stand-ins that name
// the pid they were opened for, and a signal is only noted.
class RecordedAgents : public Agents {
 protected:
  struct Proc {
    std::string comm = "ssh-agent";
    std::uint64_t start_time = 4711;
    std::string socket;  // what its command line names after "-a"
    uid_t uid = ::geteuid();
  };

  void SetUp() override {
    Agents::SetUp();
    proc_ = dir_ / "proc";
    fs::create_directories(proc_);
    host_.proc_root = proc_;
    host_.open_pidfd = [this](pid_t pid) {
      if (on_open_) on_open_(pid);
      if (!fs::exists(proc_ / std::to_string(pid))) {
        errno = ESRCH;
        return lib::UniqueFd();
      }
      // Reads as ready at once, as the descriptor of a process that ended.
      lib::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      held_[fd.get()] = pid;
      return fd;
    };
    host_.signal_pidfd = [this](int fd, int sig) {
      signalled_.push_back({held_.at(fd), sig});
      return true;
    };
    fs::create_directories(socket_dir());
  }

  fs::path socket_dir() const { return dir_ / "quorvane" / "ssh"; }

  void plant(pid_t pid, const Proc& p) {
    const fs::path d = proc_ / std::to_string(pid);
    fs::create_directories(d);
    std::ofstream(d / "comm") << p.comm << "\n";
    std::ofstream(d / "stat") << pid << " (" << p.comm << ") S 1 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 "
                              << p.start_time << " 0 0\n";
    std::ofstream(d / "cmdline", std::ios::binary) << std::string("ssh-agent\0-a\0", 13) << p.socket << '\0';
    std::ofstream(d / "status") << "Name:\t" << p.comm << "\nUid:\t" << p.uid << '\t' << p.uid << '\t' << p.uid
                                << '\t' << p.uid << "\nGid:\t0\t0\t0\t0\n";
  }

  void write_record(const std::string& text) {
    const fs::path record = *agents().record_path();
    fs::create_directories(record.parent_path());
    std::ofstream(record, std::ios::trunc) << text;
  }

  fs::path proc_;
  std::map<int, pid_t> held_;
  std::vector<std::pair<pid_t, int>> signalled_;
  std::function<void(pid_t)> on_open_;
};

// Each line of a record is acted on only for an agent of this daemon's own:
// an ssh-agent of its uid with the recorded start time whose command line
// names a socket in the daemon's socket folder. Only such a socket is
// removed; nothing else a line names is touched.
TEST_F(RecordedAgents, ALineIsActedOnOnlyForAnAgentOfThisDaemonInItsSocketFolder) {
  const fs::path in_dir = socket_dir() / socket_file_name("gone-tab");
  const fs::path other_in_dir = socket_dir() / socket_file_name("other-tab");
  const fs::path outside_dir = dir_ / "elsewhere";
  fs::create_directories(outside_dir);
  const fs::path outside_socket = outside_dir / socket_file_name("gone-tab");
  const fs::path plain_file = dir_ / "notes.txt";
  const fs::path dotted = socket_dir() / ".." / ".." / "elsewhere" / socket_file_name("gone-tab");
  const fs::path link_in_dir = socket_dir() / socket_file_name("linked-tab");

  enum class Make { kSocket, kPlainFile, kLinkToOutsideSocket };
  struct Case {
    const char* name;
    fs::path recorded;                 // the line's socket path
    std::optional<Proc> proc;          // the process at the line's pid
    std::uint64_t recorded_start = 4711;
    fs::path file;                     // what lies at the path (made as `make`)
    Make make = Make::kSocket;
    bool signalled;
    bool file_kept;
    fs::path kept_too = {};            // another file that must stay
  };
  const Case cases[] = {
      {"socket outside the folder", outside_socket, Proc{.socket = outside_socket.string()}, 4711, outside_socket,
       Make::kSocket, false, true},
      {"plain file outside the folder", plain_file, Proc{.socket = plain_file.string()}, 4711, plain_file,
       Make::kPlainFile, false, true},
      {"path leaving the folder by ..", dotted, Proc{.socket = dotted.string()}, 4711, outside_socket, Make::kSocket,
       false, true},
      {"socket inside, command line naming another", in_dir, Proc{.socket = other_in_dir.string()}, 4711, in_dir,
       Make::kSocket, false, true},
      {"command name not ssh-agent", in_dir, Proc{.comm = "sleep", .socket = in_dir.string()}, 4711, in_dir,
       Make::kSocket, false, true},
      {"start time differs", in_dir, Proc{.start_time = 4712, .socket = in_dir.string()}, 4711, in_dir,
       Make::kSocket, false, true},
      {"another user's process", in_dir, Proc{.socket = in_dir.string(), .uid = ::geteuid() + 1000}, 4711, in_dir,
       Make::kSocket, false, true},
      {"process gone", in_dir, std::nullopt, 4711, in_dir, Make::kSocket, false, true},
      {"an own agent", in_dir, Proc{.socket = in_dir.string()}, 4711, in_dir, Make::kSocket, true, false},
      {"an own agent whose socket is a link out of the folder", link_in_dir, Proc{.socket = link_in_dir.string()},
       4711, link_in_dir, Make::kLinkToOutsideSocket, true, true, outside_socket},
  };
  constexpr pid_t kPid = 4242;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(proc_ / std::to_string(kPid));
    if (c.proc) plant(kPid, *c.proc);
    for (const fs::path& f : {in_dir, link_in_dir, outside_socket, plain_file}) fs::remove(f);
    switch (c.make) {
      case Make::kSocket:
        ASSERT_TRUE(make_socket_file(c.file));
        break;
      case Make::kPlainFile:
        std::ofstream(c.file) << "not a socket";
        break;
      case Make::kLinkToOutsideSocket:
        ASSERT_TRUE(make_socket_file(outside_socket));
        fs::create_symlink(outside_socket, c.file);
        break;
    }
    write_record(std::to_string(kPid) + " " + std::to_string(c.recorded_start) + " " + c.recorded.string() + "\n");
    signalled_.clear();

    agents_.reset();
    agents().end_unowned_agents({});

    if (c.signalled) {
      EXPECT_EQ(signalled_, (std::vector<std::pair<pid_t, int>>{{kPid, SIGTERM}}));
    } else {
      EXPECT_TRUE(signalled_.empty());
    }
    std::error_code ec;
    EXPECT_EQ(fs::exists(fs::symlink_status(c.file, ec)), c.file_kept);
    if (!c.kept_too.empty()) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(c.kept_too, ec)));
    }
  }
}

// The process is held first and checked while held: a number that passed
// to another process just before it was held is never signalled, though
// the agent it named was read there a moment earlier.
TEST_F(RecordedAgents, APidReusedBeforeItIsHeldIsNeverSignalled) {
  const fs::path socket = socket_dir() / socket_file_name("gone-tab");
  ASSERT_TRUE(make_socket_file(socket));
  constexpr pid_t kPid = 4343;
  plant(kPid, Proc{.socket = socket.string()});
  on_open_ = [&](pid_t pid) {
    if (pid == kPid) plant(kPid, Proc{.comm = "bash", .start_time = 9999, .socket = socket.string()});
  };
  write_record(std::to_string(kPid) + " 4711 " + socket.string() + "\n");
  agents().end_unowned_agents({});
  EXPECT_TRUE(signalled_.empty());
  EXPECT_TRUE(fs::exists(fs::symlink_status(socket)));
}

// A socket folder that is a link (to a folder the daemon does not own as
// its socket folder): no line is acted on.
TEST_F(RecordedAgents, NothingIsActedOnThroughASocketFolderThatIsALink) {
  const fs::path real = dir_ / "real-ssh";
  fs::remove_all(socket_dir());
  fs::create_directories(real);
  fs::create_symlink(real, socket_dir());
  const fs::path socket = socket_dir() / socket_file_name("gone-tab");
  ASSERT_TRUE(make_socket_file(socket));
  constexpr pid_t kPid = 4444;
  plant(kPid, Proc{.socket = socket.string()});
  write_record(std::to_string(kPid) + " 4711 " + socket.string() + "\n");
  agents().end_unowned_agents({});
  EXPECT_TRUE(signalled_.empty());
  EXPECT_TRUE(fs::exists(fs::symlink_status(real / socket_file_name("gone-tab"))));
}

// A real process that only looks like an agent (a copy of `sleep` named
// ssh-agent, recorded with its true start time) is never signalled, and
// neither the socket in the folder the record names nor a file outside it
// is removed.
TEST_F(Agents, AProgramNamedSshAgentIsNeverSignalledByTheRecord) {
  const fs::path copy = dir_ / "ssh-agent";
  fs::copy_file("/usr/bin/sleep", copy);
  fs::permissions(copy, fs::perms::owner_all);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(copy.c_str(), "ssh-agent", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  std::optional<std::uint64_t> start;
  for (int i = 0; i < 3000; ++i) {
    const auto comm = lib::read_whole_file("/proc/" + std::to_string(pid) + "/comm");
    if (comm && *comm == "ssh-agent\n") {
      start = lib::parse_start_time(lib::read_whole_file("/proc/" + std::to_string(pid) + "/stat").value_or(""));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(start.has_value());

  const fs::path dir = agents().socket_dir();
  fs::create_directories(dir);
  const fs::path socket = dir / socket_file_name("gone-tab");
  ASSERT_TRUE(make_socket_file(socket));
  const fs::path outside = dir_ / "plain";
  std::ofstream(outside) << "someone's file";
  const fs::path record = *agents().record_path();
  fs::create_directories(record.parent_path());
  std::ofstream(record) << pid << ' ' << *start << ' ' << socket.string() << '\n'
                        << pid << ' ' << *start << ' ' << outside.string() << '\n';

  SshAgents(host_).end_unowned_agents({});

  // An agent it signalled it waits for until it has ended.
  int st = 0;
  EXPECT_EQ(::waitpid(pid, &st, WNOHANG), 0);  // still running
  EXPECT_TRUE(fs::exists(fs::symlink_status(socket)));
  EXPECT_TRUE(fs::exists(outside));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(Agents, TwoTabsNeverShareOneSocket) {
  // Ids with equal CRC-32 values: "plumless" and "buckeroo" collide.
  ASSERT_EQ(socket_file_name("plumless"), socket_file_name("buckeroo"));
  const auto first = start("plumless");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(start("buckeroo"), std::nullopt);
  EXPECT_TRUE(warned("ssh_agent: socket " + first->string() +
                     " belongs to another tab; no per-tab agent for tab buckeroo"));
  EXPECT_TRUE(fs::is_socket(*first));
  EXPECT_EQ(list_keys(*first), 1);
}

}  // namespace
}  // namespace quorvane::ssh_agent
