// Tests on a real cgroup2 hierarchy: a private mount made in a child
// process's own mount namespace (root only), so nothing the host sees is
// mounted or left mounted. A group made there is a real group of the host's
// hierarchy: the checks give it a unique name and remove it.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quorvane::test_support {

// How the checks say no private cgroup2 mount can be made here.
inline constexpr int kCannotMount = 77;

// In the checks' child: the cgroup2 hierarchy mounted on a new temporary
// directory; ends the child with kCannotMount when that is refused.
inline std::filesystem::path mount_cgroup2_or_exit() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-cg2-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) _exit(kCannotMount);
  if (::mount("cgroup2", tmpl.c_str(), "cgroup2", 0, nullptr) != 0) {
    ::rmdir(tmpl.c_str());
    _exit(kCannotMount);
  }
  return tmpl;
}

// Undoes mount_cgroup2_or_exit.
inline void unmount_cgroup2(const std::filesystem::path& mount) {
  ::umount2(mount.c_str(), MNT_DETACH);
  ::rmdir(mount.c_str());
}

// Runs `checks` in a child with a mount namespace of its own; returns the
// failures it reports (empty when all held), or none when no private mount
// can be made here.
inline std::optional<std::string> run_in_private_mounts(const std::function<std::string()>& checks) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    ::close(fds[0]);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      _exit(kCannotMount);
    }
    const std::string failures = checks();
    (void)!::write(fds[1], failures.data(), failures.size());
    _exit(0);
  }
  ::close(fds[1]);
  std::string failures;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) failures.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return failures + "the checks did not exit\n";
  if (WEXITSTATUS(status) == kCannotMount) return std::nullopt;
  if (WEXITSTATUS(status) != 0) return failures + "the checks exited with " + std::to_string(WEXITSTATUS(status)) + "\n";
  return failures;
}

}  // namespace quorvane::test_support
