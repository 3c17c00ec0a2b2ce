/*
 * Runs a helper to completion by spawning it with a pipe for each requested stream and pumping the
 * pipes in one poll loop: input is fed from the request's bytes, and output and error are drained
 * into the result. The loop ends once each pipe end the parent holds has been closed. The child is
 * then reaped, without blocking when a deadline applies. A timeout, output over the limit or a
 * failing poll kills the program (or its group) with SIGKILL and waits for it before the error is
 * returned, so it is always reaped.
 */
#include "lib/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/own_children.h"
#include "lib/sigpipe_guard.h"
#include "lib/unique_fd.h"

namespace quorvane::lib {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  // O_CLOEXEC keeps these ends out of any other program loaded from this process.
  if (::pipe2(fds, O_CLOEXEC) != 0) return make_error("pipe: " + errno_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Writes to a pipe whose reader is gone without raising SIGPIPE in a process
// that has not ignored it.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  const SigpipeGuard guard;
  return ::write(fd, data, size);
}

// SIGKILL to the program, or to its whole group when it leads one.
void kill_run(pid_t pid, bool group) { ::kill(group ? -pid : pid, SIGKILL); }

int wait_blocking(pid_t pid) {
  int status = 0;
  // Retries only on EINTR; any other failure ends the wait with status 0.
  while (wait_own_child(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

Result<RunResult> run_program(const RunRequest& req) {
  SpawnRequest spawn;
  spawn.program = req.program;
  spawn.args = req.args;
  spawn.clear_env = req.clear_env;
  spawn.env = req.env;
  spawn.cwd = req.cwd;
  spawn.own_process_group = req.own_process_group;

  std::optional<Pipe> in, out, err;
  if (req.stdin_bytes) {
    auto p = make_pipe();
    if (!p) return p.error();
    in = std::move(*p);
    spawn.stdin_fd = in->read.get();
  }
  if (req.capture_stdout) {
    auto p = make_pipe();
    if (!p) return p.error();
    out = std::move(*p);
    spawn.stdout_fd = out->write.get();
  }
  if (req.capture_stderr) {
    auto p = make_pipe();
    if (!p) return p.error();
    err = std::move(*p);
    spawn.stderr_fd = err->write.get();
  }

  auto started = spawn_process(spawn);
  if (!started) return started.error();
  const pid_t pid = *started;

  // The child holds its own copies; ours of the child's ends must go so the
  // reads see end of file when it exits.
  if (in) in->read.reset();
  if (out) out->write.reset();
  if (err) err->write.reset();

  RunResult result;
  std::size_t written = 0;
  const std::string empty;
  const std::string& input = req.stdin_bytes ? *req.stdin_bytes : empty;
  if (in) {
    set_nonblocking(in->write.get());
    // With nothing to write, the write end is closed at once, so the program reads end of file
    // straight away.
    if (input.empty()) in->write.reset();
  }
  if (out) set_nonblocking(out->read.get());
  if (err) set_nonblocking(err->read.get());

  const bool has_deadline = req.timeout.has_value();
  // Without a timeout the deadline is just the start time and plays no part: the in-loop check
  // needs has_deadline, and the final wait blocks until the child ends.
  const auto deadline =
      std::chrono::steady_clock::now() + req.timeout.value_or(std::chrono::milliseconds(0));
  char buf[16384];
  while ((in && in->write) || (out && out->read) || (err && err->read)) {
    pollfd fds[3];
    int n = 0;
    int in_i = -1, out_i = -1, err_i = -1;
    if (in && in->write) {
      in_i = n;
      fds[n++] = {in->write.get(), POLLOUT, 0};
    }
    if (out && out->read) {
      out_i = n;
      fds[n++] = {out->read.get(), POLLIN, 0};
    }
    if (err && err->read) {
      err_i = n;
      fds[n++] = {err->read.get(), POLLIN, 0};
    }
    // -1 lets poll wait without bound. With a deadline the remaining milliseconds are used, so
    // 1500 ms left gives poll a 1500 ms wait, and 0 or less kills the run.
    int wait_ms = -1;
    if (has_deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        kill_run(pid, req.own_process_group);
        wait_blocking(pid);
        return make_error(run_timeout_text(req));
      }
      wait_ms = static_cast<int>(left.count());
    }
    const int r = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      kill_run(pid, req.own_process_group);
      wait_blocking(pid);
      return make_error("poll: " + errno_text(e));
    }
    if (in_i >= 0 && fds[in_i].revents != 0) {
      const ssize_t w =
          write_no_sigpipe(in->write.get(), input.data() + written, input.size() - written);
      // A partial write advances `written` by what the pipe took, and the rest goes on the next
      // POLLOUT.
      if (w > 0) written += static_cast<std::size_t>(w);
      // A program that stops reading (EPIPE) simply gets no more input.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in->write.reset();
    }
    // Reads at most one buffer per stream per round. End of file or a real error closes that end,
    // which drops it from the next poll set, and once every end is closed the loop ends.
    auto drain = [&](int index, Pipe& pipe, std::string& into) {
      if (index < 0 || fds[index].revents == 0) return;
      const ssize_t got = ::read(pipe.read.get(), buf, sizeof buf);
      if (got > 0) {
        into.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        pipe.read.reset();
      }
    };
    if (out) drain(out_i, *out, result.out);
    if (err) drain(err_i, *err, result.err);
    // The check follows each round, so the total can pass the limit by what that round read before
    // the kill; the captured output is discarded with the error.
    if (req.output_limit && result.out.size() + result.err.size() > *req.output_limit) {
      kill_run(pid, req.own_process_group);
      wait_blocking(pid);
      return make_error(run_output_limit_text(req));
    }
  }

  // Streams closed: the program is ending (or closed them itself); wait for it
  // within what is left of the deadline.
  for (;;) {
    int status = 0;
    // With a deadline the wait does not block; the loop sleeps 2 ms between tries so the deadline
    // can still end it.
    const pid_t w = wait_own_child(pid, &status, has_deadline ? WNOHANG : 0);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return make_error("waitpid: " + errno_text(errno));
    if (w == pid) {
      if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
      return result;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill_run(pid, req.own_process_group);
      wait_blocking(pid);
      return make_error(run_timeout_text(req));
    }
    ::usleep(2000);
  }
}

std::string run_timeout_text(const RunRequest& request) {
  return request.program + ": timed out after " +
         std::to_string(request.timeout.value_or(std::chrono::milliseconds(0)).count()) + " ms";
}

std::string run_output_limit_text(const RunRequest& request) {
  return request.program + ": printed more than " + std::to_string(request.output_limit.value_or(0)) + " bytes";
}

// An exit code takes precedence over a signal; a result with neither reads "unknown end".
std::string describe_run_end(const RunResult& result) {
  if (result.exit_code) return "exit status " + std::to_string(*result.exit_code);
  if (result.signal) return "killed by signal " + std::to_string(*result.signal);
  return "unknown end";
}

}  // namespace quorvane::lib
