#include "cgroup/tab_leaves.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cgroup/control_files.h"
#include "cgroup/root_cell.h"
#include "cgroup/setup.h"
#include "lib/file_io.h"
#include "lib/log.h"
#include "lib/process_flags.h"
#include "lib/validators.h"

namespace quorvane::cgroup {
namespace fs = std::filesystem;

std::optional<std::string> leaf_name(std::string_view tab_id) {
  if (tab_id.empty() || tab_id == "." || tab_id == ".." || tab_id.find('/') != std::string_view::npos ||
      tab_id.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(kTabLeafPrefix) + std::string(tab_id);
}

std::string cpu_max_text(std::uint32_t percent) {
  return std::to_string(static_cast<std::uint64_t>(percent) * 1000) + " " + std::to_string(kCpuPeriodMicros);
}

TabLeaves::TabLeaves(std::optional<fs::path> root, bool read_only) : root_(std::move(root)), read_only_(read_only) {}

std::optional<fs::path> TabLeaves::tab_dir(std::string_view tab_id) const {
  if (!root_) return std::nullopt;
  auto name = leaf_name(tab_id);
  if (!name) return std::nullopt;
  return *root_ / *name;
}

bool TabLeaves::usable(std::string_view tab_id) const {
  if (!read_only_) return true;
  return created_.with([&](const std::set<std::string>& s) { return s.count(std::string(tab_id)) > 0; });
}

std::optional<fs::path> TabLeaves::make_leaf(std::string_view tab_id) {
  const auto dir = tab_dir(tab_id);
  if (!dir) return std::nullopt;
  if (::mkdir(dir->c_str(), 0777) == 0) {
    created_.with([&](std::set<std::string>& s) { s.insert(std::string(tab_id)); });
  } else if (errno != EEXIST || !usable(tab_id)) {
    QV_DEBUG(kLogTarget, kLogLeafFailed, dir->string(), std::strerror(errno));
    return std::nullopt;
  }
  return dir;
}

void TabLeaves::apply_limits(std::string_view tab_id, pid_t child_pid, const model::TabResourceLimits& limits) {
  const auto dir = make_leaf(tab_id);
  if (!dir) return;
  auto write = [&](std::string_view file, const std::string& text) {
    if (!write_control_file(*dir / file, text)) QV_DEBUG(kLogTarget, kLogLimitFailed, (*dir / file).string());
  };
  if (limits.memory_max) {
    if (auto bytes = lib::parse_memory_size(*limits.memory_max)) write(kMemoryMaxFile, std::to_string(*bytes));
  }
  if (limits.cpu_quota_percent) write(kCpuMaxFile, cpu_max_text(*limits.cpu_quota_percent));
  if (limits.tasks_max) write(kPidsMaxFile, std::to_string(*limits.tasks_max));
  if (child_pid > 0 && !write_control_file(*dir / kProcsFile, std::to_string(child_pid))) {
    QV_DEBUG(kLogTarget, kLogJoinFailed, child_pid, dir->string());
  }
}

std::vector<pid_t> TabLeaves::tab_pids(std::string_view tab_id) const {
  const auto dir = tab_dir(tab_id);
  if (!dir || !usable(tab_id)) return {};
  const auto text = lib::read_whole_file(*dir / kProcsFile);
  if (!text) return {};
  return parse_procs(*text);
}

void TabLeaves::kill_tab(std::string_view tab_id) {
  const auto dir = tab_dir(tab_id);
  if (!dir || !usable(tab_id)) return;
  (void)write_control_file(*dir / kKillFile, "1");
  (void)::rmdir(dir->c_str());
  created_.with([&](std::set<std::string>& s) { s.erase(std::string(tab_id)); });
}

TabLeaves& daemon_leaves() {
  // Never destroyed: detached threads may use it while the process ends.
  static TabLeaves* leaves = new TabLeaves(tab_cgroup_root(), lib::is_read_only());
  return *leaves;
}

void cgroup_apply_limits(std::string_view tab_id, pid_t child_pid, const model::TabResourceLimits& limits) {
  daemon_leaves().apply_limits(tab_id, child_pid, limits);
}

std::vector<pid_t> cgroup_tab_pids(std::string_view tab_id) { return daemon_leaves().tab_pids(tab_id); }

void cgroup_kill_tab(std::string_view tab_id) { daemon_leaves().kill_tab(tab_id); }

std::optional<fs::path> cgroup_tab_dir(std::string_view tab_id) { return daemon_leaves().tab_dir(tab_id); }

}  // namespace quorvane::cgroup
