#include "ssh_agent/ssh_agent.h"

#include <fcntl.h>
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
constexpr std::string_view kCmdlineFile = "cmdline";
constexpr std::string_view kStatusFile = "status";
constexpr std::string_view kUidField = "Uid:";
constexpr const char* kAgentSocketOption = "-a";
constexpr const char* kEndOfOptions = "--";

constexpr char kWhyGone[] = "no such process";
constexpr char kWhyNotTheAgent[] = "the process is not this daemon's ssh-agent on that socket";
constexpr char kWhyNotSignalled[] = "it could not be signalled";
constexpr char kWhyOtherOwner[] = "owned by another user";
constexpr char kWhySymbolicLink[] = "a symbolic link";
constexpr char kWhyNotPrivate[] = "open to other users";

// The command line of an agent this daemon started: the program, then
// "-a" and the socket, nothing else.
bool names_socket(std::string_view cmdline, const fs::path& socket) {
  if (cmdline.ends_with('\0')) cmdline.remove_suffix(1);
  const std::size_t first = cmdline.find('\0');
  if (first == std::string_view::npos) return false;
  const std::string want = std::string(kAgentSocketOption) + '\0' + socket.string();
  return cmdline.substr(first + 1) == want;
}

// Every uid on the "Uid:" line of a status text (real, effective, saved,
// file system) is `uid`.
bool all_uids_are(std::string_view status, uid_t uid) {
  while (!status.empty()) {
    const std::size_t end = status.find('\n');
    const std::string_view line = status.substr(0, end);
    status = end == std::string_view::npos ? std::string_view() : status.substr(end + 1);
    if (!line.starts_with(kUidField)) continue;
    const auto words = lib::split_ws(line.substr(kUidField.size()));
    if (words.empty()) return false;
    for (const std::string_view w : words) {
      const auto v = lib::parse_whole_number(w);
      if (!v || *v != static_cast<std::uint64_t>(uid)) return false;
    }
    return true;
  }
  return false;
}

// The process at `pid` is an agent this daemon started on `socket`: command
// name ssh-agent, the start time when one is known, a command line naming
// the socket, and the daemon's uid. Anything unreadable counts as "not".
// Asked only while a process descriptor holds the pid, so that what is
// read here and what is signalled afterwards are one process.
bool is_own_agent(const AgentHost& host, pid_t pid, const fs::path& socket,
                  const std::optional<std::uint64_t>& start_time) {
  const fs::path dir = host.proc_root / std::to_string(pid);
  const auto comm = lib::read_whole_file(dir / kCommFile);
  if (!comm || lib::trim_ws(*comm) != kAgentProgram) return false;
  if (start_time) {
    const auto stat = lib::read_whole_file(dir / kStatFile);
    if (!stat || lib::parse_start_time(*stat) != start_time) return false;
  }
  const auto cmdline = lib::read_whole_file(dir / kCmdlineFile);
  if (!cmdline || !names_socket(*cmdline, socket)) return false;
  const auto status = lib::read_whole_file(dir / kStatusFile);
  return status && all_uids_are(*status, host.uid);
}

enum class EndOutcome { kEnded, kGone, kNotTheAgent, kNotSignalled };

const char* why(EndOutcome outcome) {
  switch (outcome) {
    case EndOutcome::kGone:
      return kWhyGone;
    case EndOutcome::kNotTheAgent:
      return kWhyNotTheAgent;
    case EndOutcome::kNotSignalled:
    case EndOutcome::kEnded:
      break;
  }
  return kWhyNotSignalled;
}

// Ends this daemon's agent at `pid` on `socket`: holds the process by a
// process descriptor first, checks it (is_own_agent) while held, sends
// SIGTERM through that descriptor and waits (at most kAgentEndWait) until
// it is gone: an agent removes its socket path on its way out, which must
// not hit the next agent's socket on the same path. Without a process
// descriptor nothing is signalled: a bare number may have passed to
// another process by the time a signal reaches it.
EndOutcome end_own_agent(const AgentHost& host, pid_t pid, const fs::path& socket,
                         const std::optional<std::uint64_t>& start_time) {
  if (pid <= 1 || pid == ::getpid()) return EndOutcome::kNotTheAgent;
  lib::UniqueFd fd = host.open_pidfd(pid);
  if (!fd) {
    const int err = errno;
    if (err == ESRCH) return EndOutcome::kGone;
    QV_WARN(kLogTarget, kLogCannotHoldAgent, pid, std::strerror(err));
    return EndOutcome::kNotSignalled;
  }
  if (!is_own_agent(host, pid, socket, start_time)) return EndOutcome::kNotTheAgent;
  if (!host.signal_pidfd(fd.get(), SIGTERM)) {
    const int err = errno;
    if (err == ESRCH) return EndOutcome::kGone;
    QV_WARN(kLogTarget, kLogCannotEndAgent, pid, std::strerror(err));
    return EndOutcome::kNotSignalled;
  }
  const auto deadline = std::chrono::steady_clock::now() + kAgentEndWait;
  for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
    pollfd p{fd.get(), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(1, left.count())));
    if (r > 0 || (r < 0 && errno != EINTR)) break;
  }
  return EndOutcome::kEnded;
}

// The processes that may be agents started on `socket` by an earlier run
// of the daemon that ended without stopping them: every ssh-agent whose
// command line is "-a" and that path (each is checked again, held, before
// it is signalled). Looked for only while the socket file is still there.
std::vector<pid_t> agents_on_socket(const fs::path& proc_root, const fs::path& socket) {
  std::vector<pid_t> out;
  struct stat st {};
  if (::lstat(socket.c_str(), &st) != 0) return out;
  std::error_code ec;
  for (fs::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid <= 1 || pid == ::getpid()) continue;
    const auto comm = lib::read_whole_file(it->path() / kCommFile);
    if (!comm || lib::trim_ws(*comm) != kAgentProgram) continue;
    const auto cmdline = lib::read_whole_file(it->path() / kCmdlineFile);
    if (cmdline && names_socket(*cmdline, socket)) out.push_back(pid);
  }
  return out;
}

// Ends every agent of this daemon's on `socket` (start or sweep); whether
// one was ended.
bool end_agents_on_socket(const AgentHost& host, const fs::path& socket) {
  bool ended = false;
  for (const pid_t pid : agents_on_socket(host.proc_root, socket)) {
    ended = end_own_agent(host, pid, socket, std::nullopt) == EndOutcome::kEnded || ended;
  }
  return ended;
}

// The socket folder, opened without following a link at its last step,
// when it is a folder of `uid` open to nobody else (its mode is set to
// 0700 first, through the descriptor, never through a link to another
// folder); otherwise empty, with the reason. A start makes its sockets and
// the sweep acts on its record only in a folder this check passed.
lib::UniqueFd open_socket_dir(const fs::path& dir, uid_t uid, std::string& why) {
  lib::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    const int err = errno;
    // A link is refused by the open (ELOOP, or ENOTDIR with O_DIRECTORY).
    struct stat link {};
    const bool is_link = ::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    why = is_link ? kWhySymbolicLink : std::strerror(err);
    return lib::UniqueFd();
  }
  if (st.st_uid != uid) {
    why = kWhyOtherOwner;
    return lib::UniqueFd();
  }
  if ((st.st_mode & 0777) != 0700) {
    (void)::fchmod(fd.get(), 0700);
    if (::fstat(fd.get(), &st) != 0) {
      why = std::strerror(errno);
      return lib::UniqueFd();
    }
  }
  if ((st.st_mode & 077) != 0) {
    why = kWhyNotPrivate;
    return lib::UniqueFd();
  }
  return fd;
}

// The name of a recorded socket in the folder `dir`, when the record's path
// is exactly that folder and a socket name of this daemon's form; else
// none. A path with "." or ".." or a doubled separator never matches, and
// nothing but the name is used afterwards (opened relative to the folder).
std::optional<std::string> name_in_socket_dir(const fs::path& recorded, const fs::path& dir) {
  if (!recorded.is_absolute() || recorded.parent_path().native() != dir.native()) return std::nullopt;
  const std::string name = recorded.filename().native();
  constexpr std::size_t kHexDigits = 8;
  if (name.size() != kHexDigits + kSocketSuffix.size() || !name.ends_with(kSocketSuffix)) return std::nullopt;
  if (name.find_first_not_of("0123456789abcdef") != kHexDigits) return std::nullopt;
  if (recorded.native() != (dir / name).native()) return std::nullopt;
  return name;
}

// Removes the socket `name` from the folder open as `dir_fd`, only when it
// is a socket (the agent usually removed it on its way out).
void remove_socket_in(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode)) return;
  (void)::unlinkat(dir_fd, name.c_str(), 0);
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
    // The sockets go only into a private folder of this user's, never
    // through a link into another folder.
    std::string why_unusable;
    if (!open_socket_dir(dir, host_.uid, why_unusable)) {
      QV_WARN(kLogTarget, kLogSocketDirRefused, dir.string(), why_unusable, tab_id);
      return std::nullopt;
    }
    // A socket left by an earlier run: its agent, still holding the keys it
    // was given, is ended first. A read-only daemon runs beside the writing
    // one with the same tab ids, whose agents these may be.
    if (!lib::is_read_only()) {
      (void)end_agents_on_socket(host_, socket);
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
  if (handle->pid != 0 && handle->start_time) {
    (void)end_own_agent(host_, static_cast<pid_t>(handle->pid), handle->socket, handle->start_time);
  }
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
  const fs::path dir = socket_dir();
  std::vector<std::string> owned;
  for (const std::string& id : owners) owned.push_back(socket_file_name(id));
  const std::vector<SshAgentHandle> lines = parse_record(*text);
  std::string why_unusable;
  const lib::UniqueFd dir_fd =
      lines.empty() ? lib::UniqueFd() : open_socket_dir(dir, host_.uid, why_unusable);
  if (!lines.empty() && !dir_fd) {
    // Neither the sockets nor the agents named on them can be told ours
    // (without the folder there is no socket of theirs either).
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dir, ec))) {
      QV_WARN(kLogTarget, kLogSocketDirUnusable, dir.string(), why_unusable);
    }
  } else {
    for (const SshAgentHandle& h : lines) {
      const std::optional<std::string> name = name_in_socket_dir(h.socket, dir);
      if (!name) {
        QV_INFO(kLogTarget, kLogRecordLineLeft, h.pid, h.socket.string(), kWhyNotInSocketDir);
        continue;
      }
      if (std::find(owned.begin(), owned.end(), *name) != owned.end()) continue;
      const fs::path socket = dir / *name;
      bool ended = false;
      if (h.pid == 0) {
        // Its start was cut short or its pid never known: the agents whose
        // command line names its socket.
        ended = end_agents_on_socket(host_, socket);
      } else {
        const EndOutcome outcome = end_own_agent(host_, static_cast<pid_t>(h.pid), socket, h.start_time);
        ended = outcome == EndOutcome::kEnded;
        if (!ended) QV_INFO(kLogTarget, kLogRecordLineLeft, h.pid, socket.string(), why(outcome));
      }
      if (ended) remove_socket_in(dir_fd.get(), *name);
    }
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
