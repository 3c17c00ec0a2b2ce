/*
 * Finds the daemon's own cgroup2 group from /proc/self/cgroup and checks that it is a directory on
 * a cgroup2 mount that this process can write. It then moves the daemon into a "supervisor" child
 * and enables the memory, cpu and pids controllers for children. Each failed check returns its
 * kWhy text. setup_cgroups stores either the root or that reason in the process-wide cell, after
 * reaping leftover "tab-" leaves. CgroupHost lets the paths, the cgroup2 test and the pid be
 * replaced.
 */
#include "cgroup/setup.h"

#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "cgroup/control_files.h"
#include "cgroup/root_cell.h"
#include "lib/file_io.h"
#include "lib/log.h"
#include "lib/utf8.h"

namespace quorvane::cgroup {
namespace fs = std::filesystem;

bool is_cgroup2_mount(const fs::path& dir) {
  struct statfs st {};
  int rc;
  do {
    rc = ::statfs(dir.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 && static_cast<unsigned long>(st.f_type) == kCgroup2SuperMagic;
}

CgroupHost live_host() {
  CgroupHost host;
  host.is_cgroup2 = is_cgroup2_mount;
  host.self_pid = [] { return ::getpid(); };
  return host;
}

std::optional<fs::path> own_group_dir(std::string_view text, const fs::path& mount) {
  while (true) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, kV2EntryPrefix.size()) == kV2EntryPrefix) {
      std::string_view rest = line.substr(kV2EntryPrefix.size());
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      return rest.empty() ? mount : mount / fs::path(std::string(rest));
    }
    // Reached only after the last line, so a text with no "0::" line yields nothing.
    if (nl == std::string_view::npos) return std::nullopt;
    text.remove_prefix(nl + 1);
  }
}

lib::Result<fs::path> probe_cgroup_root(const CgroupHost& host) {
  const auto why = [](const char* format, const fs::path& p) {
    return lib::make_error(fmt::format(fmt::runtime(format), p.string()));
  };
  const auto self = lib::read_whole_file(host.self_cgroup_file);
  if (!self) return why(kWhyUnreadable, host.self_cgroup_file);
  const auto dir = own_group_dir(*self, host.mount);
  if (!dir) return why(kWhyNoV2Group, host.self_cgroup_file);

  std::error_code ec;
  if (!fs::is_directory(*dir, ec)) {
    QV_DEBUG(kLogTarget, kLogNotDirectory, dir->string());
    return why(kWhyNotDirectory, *dir);
  }
  // A directory of some other file system (a tmpfs of the legacy layout,
  // say) takes directories but is no control group: leave it untouched.
  const bool cgroup2 = host.is_cgroup2 ? host.is_cgroup2(*dir) : is_cgroup2_mount(*dir);
  if (!cgroup2) {
    QV_DEBUG(kLogTarget, kLogNotCgroup2, dir->string());
    return why(kWhyNotCgroup2, *dir);
  }

  const fs::path probe = *dir / kProbeDirName;
  // Creating and removing a throwaway child is the writability test.
  if (::mkdir(probe.c_str(), 0777) != 0) {
    QV_DEBUG(kLogTarget, kLogNotWritable, dir->string());
    return why(kWhyNotWritable, *dir);
  }
  (void)::rmdir(probe.c_str());

  const fs::path supervisor = *dir / kSupervisorDirName;
  (void)::mkdir(supervisor.c_str(), 0777);
  const pid_t pid = host.self_pid ? host.self_pid() : ::getpid();
  // The daemon leaves the group before controllers are enabled, since cgroup v2 lets a group hand
  // controllers to its children only while it has no member processes of its own.
  if (!write_control_file(supervisor / kProcsFile, std::to_string(pid))) {
    QV_WARN(kLogTarget, kLogMoveFailed);
    return why(kWhyMoveFailed, supervisor);
  }
  // Each controller is written on its own with failures ignored, so a controller the kernel lacks
  // does not keep the others off.
  for (std::string_view controller : kControllerWrites) {
    (void)write_control_file(*dir / kSubtreeControlFile, controller);
  }
  QV_INFO(kLogTarget, kLogEnabled, dir->string());
  return *dir;
}

std::optional<fs::path> find_cgroup_root(const CgroupHost& host) {
  lib::Result<fs::path> found = probe_cgroup_root(host);
  if (!found) return std::nullopt;
  return std::move(found).value();
}

std::size_t reap_stale_leaves(const fs::path& root) {
  std::size_t count = 0;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return 0;
  // An iteration error stops the scan; the count covers the entries seen before it.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = lib::utf8_lossy(it->path().filename().string());
    if (name.rfind(kTabLeafPrefix, 0) != 0) continue;
    (void)kill_and_remove_leaf(it->path(), kReapWait);
    // Counted whether or not the kill and removal succeeded.
    ++count;
  }
  if (count > 0) QV_INFO(kLogTarget, kLogReaped, count);
  return count;
}

std::optional<fs::path> setup_cgroups(const CgroupHost& host, bool read_only) {
  if (read_only) {
    // A read-only copy runs beside the daemon of its home, perhaps in that
    // daemon's own group (started from its supervisor leaf or a tab's): the
    // probe, the move into "supervisor", the controllers and the reaping
    // would each change that daemon's subtree. It uses no groups at all.
    QV_DEBUG(kLogTarget, kLogReadOnly);
    return set_tab_cgroup_root(std::nullopt, kWhyReadOnly);
  }
  lib::Result<fs::path> found = probe_cgroup_root(host);
  // Reaping runs only after a successful probe and before the root is stored. Because the cell
  // keeps its first value, an already set cell makes this return the earlier root.
  if (!found) return set_tab_cgroup_root(std::nullopt, found.error().message);
  reap_stale_leaves(*found);
  return set_tab_cgroup_root(std::move(found).value());
}

}  // namespace quorvane::cgroup
