#include "ssh_agent/ssh_agent.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <thread>
#include <vector>

#include "lib/durable_write.h"
#include "lib/file_io.h"
#include "lib/log.h"
#include "lib/paths.h"
#include "lib/process_flags.h"
#include "lib/process_stat.h"
#include "lib/run_program.h"
#include "lib/text.h"
#include "lib/unique_fd.h"
#include "lib/utf8.h"
#include "lib/whole_number.h"
#include "lib/zlib_util.h"

namespace quorvane::ssh_agent {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kCommFile = "comm";
constexpr std::string_view kStatFile = "stat";
constexpr const char* kAgentSocketOption = "-a";
constexpr const char* kEndOfOptions = "--";

// The process at `pid` is still the agent that was started: same command
// name and start time. Anything unreadable counts as "not the same".
bool same_agent(const fs::path& proc_root, const SshAgentHandle& h) {
  if (h.pid == 0 || !h.start_time) return false;
  const fs::path dir = proc_root / std::to_string(h.pid);
  const auto comm = lib::read_whole_file(dir / kCommFile);
  if (!comm || lib::trim_ws(*comm) != kAgentProgram) return false;
  const auto stat = lib::read_whole_file(dir / kStatFile);
  return stat && lib::parse_start_time(*stat) == h.start_time;
}

bool same_comm(const fs::path& proc_root, pid_t pid) {
  const auto comm = lib::read_whole_file(proc_root / std::to_string(pid) / kCommFile);
  return comm && lib::trim_ws(*comm) == kAgentProgram;
}

// Sends SIGTERM and waits (at most kAgentEndWait) until the process is gone:
// an agent removes its socket path on its way out, which must not hit the
// next agent's socket on the same path.
void end_agent(pid_t pid) {
  lib::UniqueFd fd;
#ifdef SYS_pidfd_open
  fd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#endif
  if (::kill(pid, SIGTERM) != 0) return;
  const auto deadline = std::chrono::steady_clock::now() + kAgentEndWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fd) {
      pollfd p{fd.get(), POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(1, left.count()))) > 0) return;
    } else {
      if (::kill(pid, 0) != 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

// The agents started on `socket` by an earlier run of the daemon that ended
// without stopping them: every ssh-agent whose command line is "-a" and
// that path. Looked for only while the socket file is still there.
std::vector<pid_t> agents_on_socket(const fs::path& proc_root, const fs::path& socket) {
  std::vector<pid_t> out;
  struct stat st {};
  if (::lstat(socket.c_str(), &st) != 0) return out;
  const std::string want = std::string(kAgentSocketOption) + '\0' + socket.string();
  std::error_code ec;
  for (fs::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid <= 1 || pid == ::getpid() || !same_comm(proc_root, pid)) continue;
    const auto cmdline = lib::read_whole_file(it->path() / "cmdline");
    if (!cmdline) continue;
    std::string_view args(*cmdline);
    if (args.ends_with('\0')) args.remove_suffix(1);
    const std::size_t first = args.find('\0');
    if (first != std::string_view::npos && args.substr(first + 1) == want) out.push_back(pid);
  }
  return out;
}

// The record's text of one agent. One whose process cannot be checked (its
// start under way, or its pid or start time unknown) is recorded as "0 0
// <socket>": found again by the socket its command line names.
std::optional<std::string> record_line(const SshAgentHandle& h) {
  const std::string socket = h.socket.string();
  if (socket.find('\n') != std::string::npos) return std::nullopt;
  if (h.pid == 0 || !h.start_time) return fmt::format("0 0 {}\n", socket);
  return fmt::format("{} {} {}\n", h.pid, *h.start_time, socket);
}

std::vector<SshAgentHandle> parse_record(std::string_view text) {
  std::vector<SshAgentHandle> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t a = line.find(' ');
    const std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    if (b == std::string_view::npos) continue;
    const auto pid = lib::parse_whole_number(line.substr(0, a));
    const auto start = lib::parse_whole_number(line.substr(a + 1, b - a - 1));
    if (!pid || !start || *pid > std::numeric_limits<std::uint32_t>::max() || b + 1 >= line.size()) continue;
    SshAgentHandle h{fs::path(std::string(line.substr(b + 1))), static_cast<std::uint32_t>(*pid), *start};
    if (h.pid == 0) h.start_time.reset();
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace

AgentHost live_agent_host() {
  AgentHost host;
  host.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  host.state_dir = [] { return lib::state_dir(); };
  host.keep_record = !lib::is_read_only();
  return host;
}

std::string socket_file_name(std::string_view tab_id) {
  return fmt::format("{:08x}{}", lib::crc32(tab_id), kSocketSuffix);
}

std::uint32_t parse_agent_pid(std::string_view output) {
  const std::size_t at = output.find(kAgentPidMarker);
  if (at == std::string_view::npos) return 0;
  std::string_view piece = output.substr(at + kAgentPidMarker.size());
  piece = piece.substr(0, piece.find(kAgentPidMarker));
  const std::size_t first = piece.find_first_of("0123456789");
  if (first == std::string_view::npos) return 0;
  std::uint64_t value = 0;
  for (std::size_t i = first; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(piece[i] - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

SshAgents::SshAgents(AgentHost host) : host_(std::move(host)) {}

fs::path SshAgents::socket_dir() const {
  std::optional<std::string> runtime = host_.getenv ? host_.getenv(kRuntimeDirEnv) : std::nullopt;
  // A relative or empty value would put the sockets below whatever the
  // daemon's working directory happens to be: such a value is ignored.
  fs::path base;
  if (runtime && !runtime->empty() && fs::path(*runtime).is_absolute()) {
    base = *runtime;
  } else {
    base = host_.state_dir ? host_.state_dir() : lib::state_dir();
  }
  return base / kAppDirName / kSocketDirName;
}

std::optional<fs::path> SshAgents::start(const std::string& tab_id, const std::optional<std::string>& key) {
  fs::path socket;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = registry_.find(tab_id); it != registry_.end()) return it->second.socket;

    const fs::path dir = socket_dir();
    socket = dir / socket_file_name(tab_id);
    // Two ids with one CRC-32 would share a socket: the second tab gets no
    // agent rather than the first tab's keys.
    for (const auto& [other, h] : registry_) {
      if (h.socket == socket) {
        QV_WARN(kLogTarget, kLogSocketTaken, socket.string(), tab_id);
        return std::nullopt;
      }
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      QV_WARN(kLogTarget, kLogNoSocketDir, dir.string(), ec.message());
      return std::nullopt;
    }
    (void)::chmod(dir.c_str(), 0700);
    // A socket left by an earlier run: its agent, still holding the keys it
    // was given, is ended first. A read-only daemon runs beside the writing
    // one with the same tab ids, whose agents these may be.
    if (!lib::is_read_only()) {
      for (const pid_t orphan : agents_on_socket(host_.proc_root, socket)) end_agent(orphan);
    }
    (void)::unlink(socket.c_str());

    // Recorded before it runs: a daemon killed while its agent starts leaves
    // the socket in the record, by which the next start finds that agent.
    registry_.insert_or_assign(tab_id, SshAgentHandle{socket, 0, std::nullopt});
    write_record();
    auto not_started = [&] {
      registry_.erase(tab_id);
      write_record();
      return std::nullopt;
    };
    lib::RunRequest req;
    req.program = host_.agent_program;
    req.args = {kAgentSocketOption, socket.string()};
    auto run = lib::run_program(req);
    if (!run.ok()) {
      QV_WARN(kLogTarget, kLogAgentSpawnFailed, tab_id, run.error().message);
      return not_started();
    }
    if (!run->success()) {
      QV_WARN(kLogTarget, kLogAgentExited, lib::describe_run_end(*run), tab_id);
      return not_started();
    }
    SshAgentHandle handle;
    handle.socket = socket;
    handle.pid = parse_agent_pid(lib::utf8_lossy(run->out));
    if (handle.pid != 0) {
      if (auto stat = lib::read_whole_file(host_.proc_root / std::to_string(handle.pid) / kStatFile)) {
        handle.start_time = lib::parse_start_time(*stat);
      }
    }
    registry_.insert_or_assign(tab_id, std::move(handle));
    write_record();
  }
  if (key) spawn_ssh_add(socket, *key, tab_id, host_.add_program);
  return socket;
}

void SshAgents::stop(const std::string& tab_id) {
  std::optional<SshAgentHandle> handle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = registry_.find(tab_id);
    if (it == registry_.end()) return;
    handle = std::move(it->second);
    registry_.erase(it);
    write_record();
  }
  // A pid is only signalled while it still names the agent that was started:
  // after the agent's own end the number may belong to anything.
  if (same_agent(host_.proc_root, *handle)) end_agent(static_cast<pid_t>(handle->pid));
  (void)::unlink(handle->socket.c_str());
}

std::optional<fs::path> SshAgents::record_path() const {
  if (!host_.keep_record) return std::nullopt;
  const fs::path state = host_.state_dir ? host_.state_dir() : lib::state_dir();
  return state / kAppDirName / kRecordFileName;
}

void SshAgents::write_record() const {
  const std::optional<fs::path> path = record_path();
  if (!path) return;
  std::string text;
  for (const auto& [id, h] : registry_) {
    if (auto line = record_line(h)) text += *line;
  }
  std::error_code ec;
  if (text.empty() && !fs::exists(*path, ec)) return;
  lib::DurableOptions options;
  // The record outlives the daemon, not the machine: its agents end with
  // the machine, so a sync would buy nothing.
  options.sync = false;
  fs::create_directories(path->parent_path(), ec);
  if (const auto failed = lib::write_durably(*path, text, options)) {
    QV_WARN(kLogTarget, kLogRecordNotWritten, path->string(), std::strerror(failed->err));
  }
}

void SshAgents::end_unowned_agents(const std::vector<std::string>& owners) {
  const std::optional<fs::path> path = record_path();
  if (!path) return;
  const auto text = lib::read_whole_file(*path);
  if (!text) return;
  std::vector<fs::path> owned;
  for (const std::string& id : owners) owned.push_back(socket_dir() / socket_file_name(id));
  for (const SshAgentHandle& h : parse_record(*text)) {
    if (std::find(owned.begin(), owned.end(), h.socket) != owned.end()) continue;
    if (h.pid == 0) {
      // Its start was cut short or its pid never known: the agents whose
      // command line names its socket, only in this daemon's socket folder.
      if (h.socket.parent_path() != socket_dir()) continue;
      for (const pid_t agent : agents_on_socket(host_.proc_root, h.socket)) end_agent(agent);
    } else if (same_agent(host_.proc_root, h)) {
      // Only while the pid still names the agent that was recorded: the
      // number may have passed to anything since.
      end_agent(static_cast<pid_t>(h.pid));
    } else {
      continue;
    }
    (void)::unlink(h.socket.c_str());
  }
  std::lock_guard<std::mutex> lock(mu_);
  write_record();
}

void SshAgents::stop_all() {
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, h] : registry_) ids.push_back(id);
  }
  for (const std::string& id : ids) stop(id);
}

std::optional<SshAgentHandle> SshAgents::handle(const std::string& tab_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = registry_.find(tab_id);
  if (it == registry_.end()) return std::nullopt;
  return it->second;
}

SshAgents& daemon_agents() {
  // Never destroyed: key-loading threads may outlive the main loop.
  static SshAgents* agents = new SshAgents(live_agent_host());
  return *agents;
}

std::optional<fs::path> ssh_agent_start(const std::string& tab_id, const std::optional<std::string>& key) {
  return daemon_agents().start(tab_id, key);
}

void ssh_agent_stop(const std::string& tab_id) { daemon_agents().stop(tab_id); }

void ssh_agent_stop_all() { daemon_agents().stop_all(); }

void ssh_agent_end_unowned(const std::vector<std::string>& owners) { daemon_agents().end_unowned_agents(owners); }

fs::path ssh_agent_socket_dir() { return daemon_agents().socket_dir(); }

void spawn_ssh_add(const fs::path& socket, const std::string& key, const std::string& tab_id,
                   const std::string& add_program) {
  try {
    std::thread([socket, key, tab_id, add_program] {
      try {
        ssh_add_key_thread(key, socket, tab_id, add_program);
      } catch (const std::exception& e) {
        QV_WARN(kLogTarget, kLogAddSpawnFailed, tab_id, e.what());
      } catch (...) {
        QV_WARN(kLogTarget, kLogAddSpawnFailed, tab_id, "unknown failure");
      }
    }).detach();
  } catch (const std::exception& e) {
    QV_WARN(kLogTarget, kLogAddSpawnFailed, tab_id, e.what());
  }
}

void ssh_add_key_thread(const std::string& key, const fs::path& socket, const std::string& tab_id,
                        const std::string& add_program) {
  lib::RunRequest req;
  req.program = add_program;
  // "--" keeps a key path that begins with "-" from being read as an option.
  req.args = {kEndOfOptions, key};
  req.env.emplace_back(kAuthSockEnv, socket.string());
  req.capture_stdout = false;
  req.capture_stderr = false;
  auto run = lib::run_program(req);
  if (!run.ok()) {
    QV_WARN(kLogTarget, kLogAddSpawnFailed, tab_id, run.error().message);
  } else if (!run->success()) {
    QV_WARN(kLogTarget, kLogAddFailed, key, tab_id, lib::describe_run_end(*run));
  } else {
    QV_DEBUG(kLogTarget, kLogKeyLoaded, key, tab_id);
  }
}

}  // namespace quorvane::ssh_agent
