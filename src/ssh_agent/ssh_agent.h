// Per-tab SSH agents: one `ssh-agent` per tab that asks for it, on a socket
// of its own (so keys loaded for one tab are invisible to the others), an
// optional key loaded in the background with `ssh-add`, and a process-wide
// registry of the running agents. Spawning puts the socket into the tab's
// environment as SSH_AUTH_SOCK.
//
// The registry's one mutex is held across a start's run of `ssh-agent`:
// starts and stops wait for each other. The daemon stops its agents when it
// shuts down; an agent still listening on a tab's socket when the next
// start comes (a daemon that ended without stopping it) is ended before a
// new one is started on the same path. The registry is mirrored in a record
// in the daemon's state folder, so that the next start can end the agents
// of a daemon that was killed whose tabs no longer ask for them (the
// socket folder may be shared with other daemons of the user: only
// recorded agents are taken).
//
// The record is data, not an authority: an agent it names is ended only
// when it is provably one this daemon started, an ssh-agent of the daemon's
// own uid listening (by its command line) on a socket in the daemon's own
// socket folder. The process is held by a process descriptor opened before
// it is checked and signalled through that descriptor, so a number that
// passed to another process is never signalled, and only a socket in the
// socket folder is ever removed.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/process.h"
#include "lib/unique_fd.h"

namespace quorvane::ssh_agent {

inline constexpr char kLogTarget[] = "quorvane::ssh_agent";

inline constexpr const char* kRuntimeDirEnv = "XDG_RUNTIME_DIR";
inline constexpr const char* kAuthSockEnv = "SSH_AUTH_SOCK";
inline constexpr std::string_view kAppDirName = "quorvane";
inline constexpr std::string_view kSocketDirName = "ssh";
inline constexpr std::string_view kSocketSuffix = ".sock";
inline constexpr std::string_view kAgentPidMarker = "SSH_AGENT_PID";
inline constexpr std::string_view kAgentProgram = "ssh-agent";
inline constexpr std::string_view kAddProgram = "ssh-add";
// The record of the running agents, in <state>/quorvane: one line per agent,
// "<pid> <start time> <socket path>".
inline constexpr std::string_view kRecordFileName = "ssh-agents";
// How long a stop waits for the agent to be gone.
inline constexpr std::chrono::milliseconds kAgentEndWait{1000};

inline constexpr char kLogNoSocketDir[] = "ssh_agent: cannot create socket dir {}: {}";
inline constexpr char kLogSocketTaken[] = "ssh_agent: socket {} belongs to another tab; no per-tab agent for tab {}";
inline constexpr char kLogAgentSpawnFailed[] = "ssh_agent: could not spawn ssh-agent for tab {}: {}";
inline constexpr char kLogAgentExited[] = "ssh_agent: ssh-agent exited {} for tab {}; no per-tab agent";
inline constexpr char kLogAddSpawnFailed[] = "ssh_agent: could not run ssh-add for tab {}: {}";
inline constexpr char kLogAddFailed[] = "ssh_agent: ssh-add {} for tab {} exited {} (encrypted key? load it in the tab)";
inline constexpr char kLogKeyLoaded[] = "ssh_agent: loaded key {} into tab {}";
inline constexpr char kLogRecordNotWritten[] =
    "ssh_agent: could not write {} ({}); a kill of the daemon may leave an agent running";
inline constexpr char kLogRecordLineLeft[] = "ssh_agent: recorded agent {} on {} left alone: {}";
inline constexpr char kLogSocketDirUnusable[] =
    "ssh_agent: socket dir {} is not a folder of this user ({}); recorded agents left alone";
// A start refuses a socket folder that is not a private folder of this
// user's (the folder, why, the tab id).
inline constexpr char kLogSocketDirRefused[] =
    "ssh_agent: socket dir {} is not a private folder of this user ({}); tab {} runs without SSH_AUTH_SOCK";
inline constexpr char kLogCannotHoldAgent[] = "ssh_agent: cannot hold agent {} to end it ({}); left running";
inline constexpr char kLogCannotEndAgent[] = "ssh_agent: cannot signal agent {} ({}); left running";
// Why a line of the record was not acted on (kLogRecordLineLeft).
inline constexpr char kWhyNotInSocketDir[] = "its socket is not in this daemon's socket folder";

// One running agent. `start_time` is the process's start (field 22 of
// /proc/<pid>/stat) read right after the start; a stop signals the pid only
// while that process is still an ssh-agent with the same start time.
struct SshAgentHandle {
  std::filesystem::path socket;
  std::uint32_t pid = 0;  // 0: the start did not reveal it
  std::optional<std::uint64_t> start_time;
};

// The platform as the agents see it; tests replace parts of it.
struct AgentHost {
  std::function<std::optional<std::string>(const char* name)> getenv;
  std::function<std::filesystem::path()> state_dir;
  // Program names or absolute paths; names are looked up on PATH's absolute
  // entries only.
  std::string agent_program{kAgentProgram};
  std::string add_program{kAddProgram};
  std::filesystem::path proc_root{"/proc"};
  // The uid whose agents these are: an agent is ended only while every uid
  // of its process (real, effective, saved, file system) is this one.
  uid_t uid = ::geteuid();
  // Process descriptors: an agent is held by one (opened before it is
  // checked) and signalled through it.
  std::function<lib::UniqueFd(pid_t pid)> open_pidfd = lib::open_pidfd;
  std::function<bool(int pidfd, int sig)> signal_pidfd = lib::signal_pidfd;
  // Whether the registry is mirrored in the record below the state
  // directory (never by a read-only daemon, which shares that folder).
  bool keep_record = false;
};

// The daemon's own environment, state directory and programs.
AgentHost live_agent_host();

// "<8 lower-case hex digits of the id's CRC-32>.sock".
std::string socket_file_name(std::string_view tab_id);

// The agent's pid from its start-up output: the first run of digits after
// the first "SSH_AGENT_PID" (up to a second one); 0 when there is none or
// it does not fit 32 bits.
std::uint32_t parse_agent_pid(std::string_view output);

class SshAgents {
 public:
  explicit SshAgents(AgentHost host);

  // XDG_RUNTIME_DIR (when set to an absolute path) else the state directory,
  // then quorvane/ssh. Not created here.
  std::filesystem::path socket_dir() const;

  // The socket of the tab's agent, started now or already running; none
  // when no agent could be started (warned).
  std::optional<std::filesystem::path> start(const std::string& tab_id, const std::optional<std::string>& key);

  // Ends the tab's agent (after checking it is still that process), waits
  // for it to be gone and removes its socket; nothing when the tab has
  // none. Logs nothing but a record it could not write.
  void stop(const std::string& tab_id);

  // stop() for every registered agent (at shutdown).
  void stop_all();

  // At start, before any agent of this run: ends every agent the record of
  // an earlier run names whose socket no tab of `owners` (the restored tabs
  // that ask for an agent) would use, and removes its socket. A line is
  // acted on only when its socket lies in this daemon's socket folder (a
  // private folder of the daemon's uid, not a link; made private first) and
  // its process, held by a process descriptor, is still an ssh-agent of the
  // daemon's uid with the recorded start time whose command line names that
  // socket. Only a socket in that folder is removed, by its name there. An
  // owned agent is left to that tab's start. Nothing without a record.
  void end_unowned_agents(const std::vector<std::string>& owners);

  // The record's path (none without one).
  std::optional<std::filesystem::path> record_path() const;

  // The registered agent of a tab (a copy), for inspection.
  std::optional<SshAgentHandle> handle(const std::string& tab_id);

  const AgentHost& host() const { return host_; }

 private:
  // Rewrites the record from the registry; the caller holds mu_.
  void write_record() const;

  AgentHost host_;
  std::mutex mu_;
  std::map<std::string, SshAgentHandle> registry_;
};

// The process-wide registry over the live host, made on first use.
SshAgents& daemon_agents();

std::optional<std::filesystem::path> ssh_agent_start(const std::string& tab_id, const std::optional<std::string>& key);
void ssh_agent_stop(const std::string& tab_id);
void ssh_agent_stop_all();
void ssh_agent_end_unowned(const std::vector<std::string>& owners);
std::filesystem::path ssh_agent_socket_dir();

// Runs ssh_add_key_thread on one detached thread; a thread that cannot be
// started is warned about like a program that cannot be run.
void spawn_ssh_add(const std::filesystem::path& socket, const std::string& key, const std::string& tab_id,
                   const std::string& add_program = std::string(kAddProgram));

// Loads the key: `ssh-add -- <key>` with SSH_AUTH_SOCK set to the socket,
// no input and no output; the outcome is logged.
void ssh_add_key_thread(const std::string& key, const std::filesystem::path& socket, const std::string& tab_id,
                        const std::string& add_program = std::string(kAddProgram));

}  // namespace quorvane::ssh_agent
