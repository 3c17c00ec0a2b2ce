#include "lib/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "lib/counting_allocator.h"
#if defined(QV_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#endif

#include "lib/descriptor_limit.h"
#include "lib/log.h"
#include "lib/own_children.h"
#include "lib/reaper_reports.h"

extern char** environ;

namespace quorvane::lib {
namespace {

constexpr std::string_view kLogTarget = "quorvane::process";
constexpr std::string_view kDefaultSearchPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::string errno_text(int err) { return std::strerror(err); }

// A failed start as spawn_process reports it: "<program>: <system text>".
std::string errno_message(const std::string& program, int err) { return program + ": " + errno_text(err); }

bool is_executable_file(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Puts `fd` on `target` for the new program: a plain copy, or, when it is
// already there, the close-on-exec mark taken off. Async-signal-safe.
void move_to(int fd, int target) {
  if (fd == target) {
    ::fcntl(fd, F_SETFD, 0);
  } else {
    ::dup2(fd, target);
  }
}

// Marks every descriptor from 3 up close-on-exec, so that anything a library
// opened without the flag stays behind too. Async-signal-safe.
int sweep_descriptors_real() {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) == 0) return 0;
  return errno;
#else
  return ENOSYS;
#endif
}

// A failed sweep is logged once per process: it repeats for every spawn.
void warn_sweep_failed(int err) {
  static std::atomic<bool> warned{false};
  if (warned.exchange(true)) return;
  QV_WARN(kLogTarget, "{}", fmt::format(fmt::runtime(kSweepFailedWarning), errno_text(err)));
}

// Likewise for a child that kept the daemon's raised descriptor limit.
void warn_limit_failed(int err) {
  static std::atomic<bool> warned{false};
  if (warned.exchange(true)) return;
  QV_WARN(kLogTarget, "spawn: could not put the open file limit back in the child: {}", errno_text(err));
}

// The child's own stack while it shares the daemon's memory. It only makes
// system calls, so a small one is plenty.
constexpr std::size_t kChildStackSize = 32 * 1024;

// A start below a reaper: the child becomes the reaper. It starts the
// program as its own child first, then loads the reaper program, whose
// first argument is the program's process id in decimal (`pid_text`, which
// argv[1] points at).
struct ReaperPlan {
  const char* program = nullptr;  // the reaper program
  char** argv = nullptr;          // its command line
  int report_fd = -1;             // becomes kReaperReportFd
  // A program started in a folder starts as the stage (the reaper program
  // in its stage mode, whose command line the plan's `argv` then is): it
  // gets the report pipe too, and the folder open on kStageFolderFd when
  // one was opened (else -1: the stage enters it by its path).
  bool staged = false;
  int folder_fd = -1;
  char* program_stack = nullptr;  // top of the program's start-up stack
  char pid_text[16] = {};
  volatile pid_t program_pid = 0;
  volatile int err = 0;  // the reaper could not be started (the program was ended)
};

// Everything the child needs, prepared before it starts; it writes back only
// its result fields. The parent reads them once the child has loaded its
// program or exited, which is when the parent resumes.
struct ChildPlan {
  const SpawnRequest* req = nullptr;
  const char* program = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
  const char* cwd = nullptr;  // null: stay in the daemon's directory
  int devnull = -1;
  ReaperPlan* reaper = nullptr;
  volatile int sweep_err = 0;  // the sweep failed; the program still starts
  volatile int limit_err = 0;  // the descriptor limit stayed raised; it still starts
  volatile int start_err = 0;  // the program could not be started
  volatile int enter_err = 0;  // the program could not join its control group (not started)
};

[[noreturn]] void child_fail(ChildPlan& plan) {
  plan.start_err = errno;
  ::_exit(127);
}

// Joins the control group whose "cgroup.procs" is `fd` ("0" names the
// writer itself); nothing for -1. Returns 0 or an errno value.
// Async-signal-safe.
int join_group(int fd) {
  if (fd < 0) return 0;
  ssize_t n;
  do {
    n = ::write(fd, "0", 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1) return 0;
  return n < 0 ? errno : EIO;
}

// The program joins its group before anything else it does; one that
// cannot is never started.
void join_group_or_fail(ChildPlan& plan) {
  if (const int err = join_group(plan.req->cgroup_procs_fd); err != 0) {
    plan.enter_err = err;
    ::_exit(127);
  }
}

void unblock_all_signals() {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// `n` > 0 in decimal into `out` (at least 12 bytes), NUL-terminated.
// Async-signal-safe.
void decimal(pid_t n, char* out) {
  char digits[12];
  int len = 0;
  do {
    digits[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  for (int i = 0; i < len; ++i) out[i] = digits[len - 1 - i];
  out[len] = '\0';
}

// The program below a reaper, on its own stack, in the daemon's memory
// still: it leads a session of its own with the terminal (already its
// standard streams) as its controlling terminal.
int program_main(void* arg) {
  ChildPlan& plan = *static_cast<ChildPlan*>(arg);
  join_group_or_fail(plan);
  if (::setsid() < 0 || ::ioctl(0, TIOCSCTTY, 0) != 0) child_fail(plan);
  if (const ReaperPlan& r = *plan.reaper; r.staged) {
    // Both above kStageFolderFd (launch), so neither move overwrites the
    // other's source.
    move_to(r.report_fd, kReaperReportFd);
    if (r.folder_fd >= 0) move_to(r.folder_fd, kStageFolderFd);
  }
  unblock_all_signals();
  ::execve(plan.program, plan.argv, plan.envp);
  child_fail(plan);
}

// The child as the program's reaper: it adopts the program's orphans (which
// stays so across its exec), starts the program and, once that has been
// loaded, loads the reaper program with the report pipe on kReaperReportFd
// (only then, so the program never gets it). The daemon resumes at that
// load, with nothing left to wait for.
[[noreturn]] void become_reaper(ChildPlan& plan) {
  ReaperPlan& r = *plan.reaper;
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    r.err = errno;
    ::_exit(127);
  }
  const pid_t program = ::clone(program_main, r.program_stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  if (program < 0) child_fail(plan);
  if (plan.start_err != 0 || plan.enter_err != 0) {
    while (::waitpid(program, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  r.program_pid = program;
  decimal(program, r.pid_text);
  move_to(r.report_fd, kReaperReportFd);
  unblock_all_signals();
  ::execve(r.program, r.argv, plan.envp);
  r.err = errno;
  ::kill(program, SIGKILL);
  while (::waitpid(program, nullptr, 0) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Runs in the child, on its own stack, in the daemon's memory: only
// async-signal-safe calls, nothing allocated, nothing written but the plan's
// result fields.
int child_main(void* arg) {
  ChildPlan& plan = *static_cast<ChildPlan*>(arg);
  const SpawnRequest& req = *plan.req;
  // Signal dispositions and mask back to defaults (the daemon ignores
  // SIGPIPE, and ignored signals survive exec). The handler table is the
  // child's own copy, so this does not touch the daemon's.
  // Through the system call itself: the C library refuses the two signals
  // it keeps for its threads, and a caller may have inherited them ignored.
  struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
  } dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig < NSIG; ++sig) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  // Below a reaper the program joins the group, not the reaper.
  if (plan.reaper == nullptr) join_group_or_fail(plan);

  if (req.pty_slave >= 0) {
    if (::setsid() < 0) child_fail(plan);
    // Below a reaper, the program makes the terminal its own.
    if (!plan.reaper && ::ioctl(req.pty_slave, TIOCSCTTY, 0) != 0) child_fail(plan);
    move_to(req.pty_slave, 0);
    move_to(req.pty_slave, 1);
    move_to(req.pty_slave, 2);
  } else {
    if (req.own_process_group && ::setpgid(0, 0) != 0) child_fail(plan);
    move_to(req.stdin_fd >= 0 ? req.stdin_fd : plan.devnull, 0);
    move_to(req.stdout_fd >= 0 ? req.stdout_fd : plan.devnull, 1);
    move_to(req.stderr_fd >= 0 ? req.stderr_fd : plan.devnull, 2);
  }
  // A directory that cannot be entered is ignored. (Below a reaper the
  // plan holds none: the program's stage enters it, on its own.)
  if (plan.reaper == nullptr && req.cwd_fd >= 0) {
    int ignored = ::fchdir(req.cwd_fd);
    (void)ignored;
  } else if (plan.cwd != nullptr) {
    int ignored = ::chdir(plan.cwd);
    (void)ignored;
  }
  if (const int err = (req.sweep_descriptors ? req.sweep_descriptors : sweep_descriptors_real)(); err != 0) {
    plan.sweep_err = err;
  }
  if (const int err = restore_child_descriptor_limit(); err != 0) plan.limit_err = err;
  if (plan.reaper != nullptr) become_reaper(plan);
  unblock_all_signals();
  ::execve(plan.program, plan.argv, plan.envp);
  child_fail(plan);
}

}  // namespace

Status set_winsize(int fd, const WinSize& size) {
  struct winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  ws.ws_xpixel = size.xpixel;
  ws.ws_ypixel = size.ypixel;
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return make_error("set window size: " + errno_text(errno));
  return Status::Ok();
}

Result<WinSize> get_winsize(int fd) {
  struct winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return make_error("get window size: " + errno_text(errno));
  return WinSize{ws.ws_row, ws.ws_col, ws.ws_xpixel, ws.ws_ypixel};
}

Result<PtyPair> open_pty(const WinSize& size) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return make_error("open pseudo-terminal: " + errno_text(errno));
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
    return make_error("unlock pseudo-terminal: " + errno_text(errno));
  char name[128];
  if (::ptsname_r(master.get(), name, sizeof name) != 0)
    return make_error("name pseudo-terminal: " + errno_text(errno));
  UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return make_error(std::string("open ") + name + ": " + errno_text(errno));
  if (Status st = set_winsize(master.get(), size); !st) return st.error();
  return PtyPair{std::move(master), std::move(slave)};
}

bool valid_env_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && !has_nul(name);
}

std::optional<std::string> resolve_program_in(std::string_view name, std::string_view path_text) {
  if (name.empty() || has_nul(name)) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (is_executable_file(p)) return p;
    return std::nullopt;
  }
  std::size_t pos = 0;
  while (pos <= path_text.size()) {
    std::size_t colon = path_text.find(':', pos);
    if (colon == std::string_view::npos) colon = path_text.size();
    std::string_view dir = path_text.substr(pos, colon - pos);
    pos = colon + 1;
    // Empty and relative entries would search the daemon's working directory.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate.push_back('/');
    candidate.append(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> resolve_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  return resolve_program_in(name, path != nullptr ? std::string_view(path) : kDefaultSearchPath);
}

namespace {

// Whether the request names a folder to start in (entered by the program's
// stage below a reaper, by the child otherwise).
bool enters_folder(const SpawnRequest& req) {
  return req.cwd_fd >= 0 || (req.cwd && !req.cwd->empty() && !has_nul(*req.cwd));
}

// Why the kernel would refuse to load the program at `path` for want of a
// file to run (an errno value, as execve gives it), where that can be told
// without loading it; 0 otherwise. A relative path names a file in the
// folder the program starts in, which is not looked into here.
int exec_refusal(const std::string& path) {
  if (path.empty() || path.front() != '/') return 0;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EACCES;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

// The request's program as a path: looked up on PATH when it holds no "/".
Result<std::string> program_path(const SpawnRequest& req) {
  std::string program = req.program;
  if (program.find('/') == std::string::npos) {
    auto found = resolve_program(program);
    if (!found) return make_error(program + ": program not found on PATH");
    program = *found;
  }
  if (has_nul(program)) return make_error("program path holds NUL");
  return program;
}

// How a reaper is started: its command and the report pipe.
struct ReaperStart {
  const ReaperCommand* command = nullptr;
  int report_fd = -1;
  pid_t program_pid = -1;  // set once started
};

// Starts `program` with the words `arg_store` (argv[0] first) and the
// request's environment, terminal or streams and directory. With `reaper`,
// the child starts `program` below itself and becomes its reaper: the
// result is then the reaper's id, and the program's is left in `reaper`.
Result<pid_t> launch(const SpawnRequest& req, const std::string& program, std::vector<std::string> arg_store,
                     ReaperStart* reaper = nullptr) {
  for (const auto& a : arg_store)
    if (has_nul(a)) return make_error("argument holds NUL");
  std::vector<char*> argv;
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  std::unordered_set<std::string> given;
  for (const auto& [name, value] : req.env) {
    if (!valid_env_name(name) || has_nul(value)) continue;
    if (!given.insert(name).second) continue;  // first entry of a name wins
    env_store.push_back(name + "=" + value);
  }
  if (!req.clear_env && environ != nullptr) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      const std::size_t eq = entry.find('=');
      if (eq == 0 || eq == std::string_view::npos) continue;
      if (given.count(std::string(entry.substr(0, eq))) > 0) continue;
      env_store.emplace_back(entry);
    }
  }
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string cwd = req.cwd.value_or(std::string());
  const bool want_cwd = req.cwd_fd < 0 && enters_folder(req);

  UniqueFd devnull;
  if (req.pty_slave < 0) {
    devnull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devnull) return make_error("open /dev/null: " + errno_text(errno));
  }
  ChildPlan plan;
  plan.req = &req;
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = want_cwd ? cwd.c_str() : nullptr;
  plan.devnull = devnull.get();
  alignas(64) char program_stack[kChildStackSize];
  ReaperPlan reaper_plan;
  std::vector<std::string> reaper_words;
  std::vector<char*> reaper_argv;
  std::vector<std::string> stage_words;
  std::vector<char*> stage_argv;
  UniqueFd folder;
  if (reaper && enters_folder(req)) {
    // The program starts as its stage, which enters the folder once it runs
    // on its own: neither the child below nor this thread ever waits on it.
    stage_words.push_back(kStageName);
    if (req.cwd_fd >= 0) {
      stage_words.push_back(kStageOpenFolderWord);
      // Above the places the stage's descriptors are moved to (a plain
      // copy: the folder is not touched).
      folder.reset(::fcntl(req.cwd_fd, F_DUPFD_CLOEXEC, kStageFolderFd + 1));
      if (!folder) return make_error("folder descriptor: " + errno_text(errno));
    } else {
      stage_words.push_back(kStageFolderPathWord);
      stage_words.push_back(cwd);
    }
    stage_words.push_back(program);
    stage_words.insert(stage_words.end(), arg_store.begin(), arg_store.end());
    for (auto& w : stage_words) stage_argv.push_back(w.data());
    stage_argv.push_back(nullptr);
    plan.program = reaper->command->program.c_str();
    plan.argv = stage_argv.data();
    plan.cwd = nullptr;
    reaper_plan.staged = true;
    reaper_plan.folder_fd = folder.get();
  }
  if (reaper) {
    const ReaperCommand& command = *reaper->command;
    reaper_words.push_back(command.name);
    reaper_words.insert(reaper_words.end(), command.after_pid.begin(), command.after_pid.end());
    for (const auto& w : reaper_words)
      if (has_nul(w)) return make_error("argument holds NUL");
    reaper_argv.push_back(reaper_words[0].data());
    reaper_argv.push_back(reaper_plan.pid_text);  // filled in by the child
    for (std::size_t i = 1; i < reaper_words.size(); ++i) reaper_argv.push_back(reaper_words[i].data());
    reaper_argv.push_back(nullptr);
    reaper_plan.program = command.program.c_str();
    reaper_plan.argv = reaper_argv.data();
    reaper_plan.report_fd = reaper->report_fd;
    reaper_plan.program_stack = program_stack + kChildStackSize;
    plan.reaper = &reaper_plan;
  }

  // The child shares our memory and we are suspended until it has loaded
  // the program (or failed), so nothing of the daemon is copied, however
  // large it is. Every signal stays blocked meanwhile: no handler of ours
  // may run on the child's stack or in this thread before the child has
  // put the default dispositions back. The child's stack is a buffer in
  // this frame: we do not run until the child is done with it, and no
  // mapping is made and removed per spawn (removing one would interrupt
  // every processor the daemon runs on).
  alignas(64) char stack[kChildStackSize];
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = -1;
  int clone_err = 0;
  {
    // Kept before anyone who looks after adopted orphans may look.
    ChildRegistration registration;
    pid = ::clone(child_main, stack + kChildStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    clone_err = errno;
    registration.keep(pid);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
#if defined(QV_ADDRESS_SANITIZER)
  // The child's frames on `stack` were never left (it ended in exec), so the
  // sanitizer still marks them; this thread's later frames reuse the bytes.
  ASAN_UNPOISON_MEMORY_REGION(stack, sizeof stack);
  ASAN_UNPOISON_MEMORY_REGION(program_stack, sizeof program_stack);
#endif
  if (pid < 0) return make_error("clone: " + errno_text(clone_err));

  if (plan.sweep_err != 0) warn_sweep_failed(plan.sweep_err);
  if (plan.limit_err != 0) warn_limit_failed(plan.limit_err);
  if (plan.start_err != 0 || plan.enter_err != 0 || reaper_plan.err != 0) {
    // The program (or its reaper) never started: reap the child so nothing
    // is left behind.
    int status = 0;
    while (wait_own_child(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (plan.enter_err != 0) return make_error(fmt::format(fmt::runtime(kEnterGroupFailed), errno_text(plan.enter_err)));
    if (plan.start_err != 0) return make_error(errno_message(program, plan.start_err));
    return make_error(errno_message(reaper->command->program, reaper_plan.err));
  }
  if (reaper) reaper->program_pid = reaper_plan.program_pid;
  return pid;
}

}  // namespace

Result<pid_t> spawn_process(const SpawnRequest& req) {
  auto program = program_path(req);
  if (!program) return program.error();
  std::vector<std::string> arg_store;
  arg_store.reserve(req.args.size() + 1);
  arg_store.push_back(req.argv0.value_or(*program));
  arg_store.insert(arg_store.end(), req.args.begin(), req.args.end());
  return launch(req, *program, std::move(arg_store));
}

Result<int> run_to_end(const SpawnRequest& request) {
  auto pid = spawn_process(request);
  if (!pid) return pid.error();
  int status = 0;
  while (wait_own_child(*pid, &status, 0) < 0) {
    if (errno != EINTR) return make_error(std::string("wait: ") + std::strerror(errno));
  }
  return status;
}

Result<ReapedProgram> spawn_below_reaper(const SpawnRequest& req, const ReaperCommand& reaper_command) {
  if (req.pty_slave < 0) return make_error("a reaper needs a terminal");
  auto program = program_path(req);
  if (!program) return program.error();
  if (enters_folder(req)) {
    // The program is loaded by its stage, after this returns: what can be
    // told of it beforehand is told now, as its own load would.
    if (const int err = exec_refusal(*program); err != 0) return make_error(errno_message(*program, err));
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return make_error("reaper reports: " + errno_text(errno));
  UniqueFd reports(ends[0]);
  UniqueFd writer(ends[1]);
  if (writer.get() <= kStageFolderFd) {
    // Above the descriptors the children put in place before they load
    // their programs.
    writer.reset(::fcntl(writer.get(), F_DUPFD_CLOEXEC, kStageFolderFd + 1));
    if (!writer) return make_error("reaper reports: " + errno_text(errno));
  }
  std::vector<std::string> arg_store;
  arg_store.reserve(req.args.size() + 1);
  arg_store.push_back(req.argv0.value_or(*program));
  arg_store.insert(arg_store.end(), req.args.begin(), req.args.end());
  ReaperStart start;
  start.command = &reaper_command;
  start.report_fd = writer.get();
  auto reaper = launch(req, *program, std::move(arg_store), &start);
  if (!reaper) return reaper.error();
  writer.reset();  // the reaper holds the only writer: the end of the pipe is its end
  ReapedProgram out;
  out.program = start.program_pid;
  out.reaper = *reaper;
  out.reaper_fd = open_pidfd(*reaper);  // not reaped: this is the reaper
  out.reports = std::move(reports);
  return out;
}

UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // Process descriptors are always close-on-exec.
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  errno = ENOSYS;
  return UniqueFd();
#endif
}

bool signal_pidfd(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
#else
  (void)pidfd;
  (void)sig;
  errno = ENOSYS;
  return false;
#endif
}

bool spawn_refused_as_too_large(const Error& error) {
  // spawn_process reports a failed start as "<program>: <system text>".
  const std::string tail = ": " + errno_text(E2BIG);
  return error.message.size() > tail.size() && error.message.ends_with(tail);
}

bool spawn_refused_entering_group(const Error& error) {
  const std::string_view prefix = kEnterGroupFailed.substr(0, kEnterGroupFailed.find("{}"));
  return error.message.starts_with(prefix);
}

std::optional<int> wait_child(pid_t pid, bool nohang) {
  int status = 0;
  pid_t r;
  do {
    r = wait_own_child(pid, &status, nohang ? WNOHANG : 0);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return std::nullopt;
  return status;
}

}  // namespace quorvane::lib
