/*
 * Maps tab ids to leaf directories under the control-group root and runs the per-tab operations on
 * them. leaf_path only computes <root>/tab-<name>. make_leaf creates the leaf and records the ids
 * it created in created_, which usable() checks in read-only mode. Limits are written to
 * memory.max, cpu.max and pids.max before a pid goes into cgroup.procs. kill_tab empties and
 * removes a leaf, parking EBUSY ones in busy_ for retry_removals; daemon_leaves holds the one
 * process-wide instance.
 */
#include "cgroup/tab_leaves.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cgroup/control_files.h"
#include "cgroup/root_cell.h"
#include "cgroup/setup.h"
#include "lib/file_io.h"
#include "lib/id_names.h"
#include "lib/log.h"
#include "lib/process_flags.h"
#include "lib/utf8.h"
#include "lib/validators.h"

namespace quorvane::cgroup {
namespace fs = std::filesystem;
namespace {

// ASCII only: every byte of a multi-byte UTF-8 sequence is 0x80 or above and is never kept.
bool keeps_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Memory axis in bytes, when set and readable.
std::optional<std::uint64_t> memory_bytes(const model::TabResourceLimits& l) {
  if (!l.memory_max) return std::nullopt;
  // A text that parse_memory_size cannot convert yields none, so the axis counts as unset.
  return lib::parse_memory_size(*l.memory_max);
}

std::optional<std::uint32_t> cpu_percent(const model::TabResourceLimits& l) {
  // A quota of 0 is treated as unset, not as a zero quota.
  if (!l.cpu_quota_percent || *l.cpu_quota_percent == 0) return std::nullopt;
  return l.cpu_quota_percent;
}

// mkdir that reports EEXIST as its own outcome; parents made on ENOENT.
enum class MadeDir { Created, Existed, Failed };
MadeDir make_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0777) == 0) return MadeDir::Created;
  // EEXIST from a non-directory, such as a plain file with the leaf's name, is a failure, not an
  // existing leaf.
  if (errno == EEXIST) return fs::is_directory(dir) ? MadeDir::Existed : MadeDir::Failed;
  if (errno != ENOENT) return MadeDir::Failed;
  std::error_code ec;
  // Parents are made only on ENOENT, then mkdir is retried once; a leaf made by someone else in
  // between counts as existing.
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return MadeDir::Failed;
  if (::mkdir(dir.c_str(), 0777) == 0) return MadeDir::Created;
  return errno == EEXIST && fs::is_directory(dir) ? MadeDir::Existed : MadeDir::Failed;
}

// Removes an empty leaf; true when it is gone (removed now or already).
bool remove_leaf(const fs::path& dir) { return ::rmdir(dir.c_str()) == 0 || errno == ENOENT; }

}  // namespace

std::string cgroup_leaf_name(std::string_view tab_id) {
  const std::string text = lib::utf8_lossy(tab_id);
  std::string out;
  out.reserve(text.size() + 9);
  bool replaced = false;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keeps_char(c)) {
      out.push_back(ch);
      continue;
    }
    // Example: "ab é" is 'a','b',' ',0xC3,0xA9, giving "ab__" before the suffix: the space and the
    // lead byte 0xC3 each add "_", while 0xA9 adds nothing.
    replaced = true;
    if (c < 0x80 || c >= 0xC0) out.push_back('_');  // one per scalar: continuation bytes add nothing
  }
  // Kept names hold no "_": a hashed one never equals one of them.
  if (replaced) out += lib::id_hash_suffix(tab_id);
  return out;
}

std::string cpu_max_text(std::uint32_t percent) {
  // Quota microseconds per 100000-microsecond period: 50 gives "50000 100000", 250 gives "250000
  // 100000", two and a half CPUs; the 64-bit product cannot wrap.
  return std::to_string(static_cast<std::uint64_t>(percent) * 1000) + " " + std::to_string(kCpuPeriodMicros);
}

TabLeaves::TabLeaves(std::optional<fs::path> root, bool read_only, LeafHost host)
    : root_(std::move(root)), read_only_(read_only), host_(std::move(host)) {
  if (host_.self_pid == 0) host_.self_pid = static_cast<std::uint32_t>(::getpid());
}

std::optional<fs::path> TabLeaves::leaf_path(std::string_view tab_id) const {
  if (!root_) return std::nullopt;
  return *root_ / (std::string(kTabLeafPrefix) + cgroup_leaf_name(tab_id));
}

bool TabLeaves::usable(std::string_view tab_id) const {
  if (!read_only_) return true;
  // In read-only mode a leaf is usable only while this instance has it recorded as created.
  return created_.with([&](const std::set<std::string>& s) { return s.count(std::string(tab_id)) > 0; });
}

// Pids 0 and 1 and this process are never moved, and without a root nothing is done.
bool TabLeaves::skip_pid(std::uint32_t pid) const { return pid < 2 || pid == host_.self_pid || !root_; }

std::optional<fs::path> TabLeaves::make_leaf(std::string_view tab_id) {
  auto dir = leaf_path(tab_id);
  if (!dir) return std::nullopt;
  switch (make_dir(*dir)) {
    case MadeDir::Created:
      created_.with([&](std::set<std::string>& s) { s.insert(std::string(tab_id)); });
      return dir;
    case MadeDir::Existed:
      // In read-only mode an existing leaf of the writing daemon is refused unless this instance
      // created it earlier.
      if (usable(tab_id)) return dir;
      return std::nullopt;
    case MadeDir::Failed:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> TabLeaves::tab_dir(std::string_view tab_id) {
  const auto dir = make_leaf(tab_id);
  if (!dir) return std::nullopt;
  const fs::path rel = dir->lexically_normal().lexically_relative(host_.mount.lexically_normal());
  // Rejects a leaf not strictly below the mount: root /sys/fs/cgroup/x gives "x/tab-a" for tab
  // "a", while a root outside the mount gives a path starting with "..".
  if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return std::nullopt;
  return lib::utf8_lossy(rel.string());
}

lib::Result<lib::UniqueFd> TabLeaves::open_procs(std::string_view tab_id) const {
  const auto dir = leaf_path(tab_id);
  if (!dir) return lib::make_error(std::string(kNoLeafRoot));
  if (!usable(tab_id)) return lib::make_error(std::string(kLeafNotOurs));
  const fs::path procs = *dir / kProcsFile;
  // Never created here: a leaf without the kernel's file is no leaf.
  lib::UniqueFd fd(::open(procs.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return lib::make_error(procs.string() + ": " + std::strerror(errno));
  return fd;
}

void TabLeaves::apply_limits(std::string_view tab_id, std::uint32_t pid, const model::TabResourceLimits& limits) {
  const auto memory = memory_bytes(limits);
  const auto cpu = cpu_percent(limits);
  // With no axis set nothing is created, so an unlimited tab gets no leaf here.
  if (pid < 2 || (!memory && !cpu && !limits.tasks_max)) return;
  if (skip_pid(pid)) return;
  const auto dir = make_leaf(tab_id);
  if (!dir) {
    QV_DEBUG(kLogTarget, kLogApplyNoLeaf, leaf_path(tab_id).value_or(fs::path()).string(), tab_id);
    return;
  }
  // Failures are ignored per file, and the limits go in before the pid so the process joins a
  // group that is already limited.
  if (memory) (void)write_control_file(*dir / kMemoryMaxFile, std::to_string(*memory));
  if (cpu) (void)write_control_file(*dir / kCpuMaxFile, cpu_max_text(*cpu));
  if (limits.tasks_max) (void)write_control_file(*dir / kPidsMaxFile, std::to_string(*limits.tasks_max));
  if (write_control_file(*dir / kProcsFile, std::to_string(pid))) {
    QV_DEBUG(kLogTarget, kLogApplied, tab_id, pid, dir->string());
  } else {
    QV_DEBUG(kLogTarget, kLogApplyMoveFailed, pid, tab_id, dir->string());
  }
}

void TabLeaves::reapply_limits(std::string_view tab_id, std::uint32_t pid, const model::TabResourceLimits& limits) {
  if (skip_pid(pid)) return;
  const auto dir = make_leaf(tab_id);
  if (!dir) {
    QV_DEBUG(kLogTarget, kLogReapplyNoLeaf, leaf_path(tab_id).value_or(fs::path()).string(), tab_id);
    return;
  }
  // Unlike apply_limits, every axis is written, with "max" or "max 100000" when unset, so a limit
  // dropped from the settings is lifted in the kernel too.
  const auto memory = memory_bytes(limits);
  const auto cpu = cpu_percent(limits);
  (void)write_control_file(*dir / kMemoryMaxFile, memory ? std::to_string(*memory) : std::string(kUnlimited));
  (void)write_control_file(*dir / kCpuMaxFile, cpu ? cpu_max_text(*cpu) : std::string(kCpuUnlimited));
  (void)write_control_file(*dir / kPidsMaxFile,
                           limits.tasks_max ? std::to_string(*limits.tasks_max) : std::string(kUnlimited));
  (void)write_control_file(*dir / kProcsFile, std::to_string(pid));
  QV_DEBUG(kLogTarget, kLogReapplied, tab_id, pid);
}

std::vector<std::uint32_t> TabLeaves::tab_pids(std::string_view tab_id) const {
  const auto dir = leaf_path(tab_id);
  if (!dir || !usable(tab_id)) return {};
  const auto text = lib::read_whole_file(*dir / kProcsFile);
  if (!text) return {};
  return parse_procs(*text);
}

std::optional<std::vector<std::uint32_t>> TabLeaves::end_members(std::string_view tab_id,
                                                                 std::chrono::milliseconds wait) {
  const auto dir = leaf_path(tab_id);
  if (!dir || !usable(tab_id)) return std::nullopt;
  std::error_code ec;
  // A leaf that does not exist yields none, not an empty list.
  if (!fs::is_directory(*dir, ec)) return std::nullopt;
  // An emptied leaf gives an empty list without rereading cgroup.procs; otherwise the members
  // still listed, or empty if that file cannot be read.
  if (kill_leaf_members(*dir, wait)) return std::vector<std::uint32_t>{};
  return tab_pids(tab_id);
}

void TabLeaves::kill_tab(std::string_view tab_id) {
  const auto dir = leaf_path(tab_id);
  if (!dir || !usable(tab_id)) return;
  if (kill_and_remove_leaf(*dir, host_.kill_wait)) {
    // Once the id is dropped, a read-only instance no longer treats a leaf of that name as its
    // own.
    created_.with([&](std::set<std::string>& s) { s.erase(std::string(tab_id)); });
    return;
  }
  // errno is the one rmdir left. Only EBUSY is kept for retrying; other failures are forgotten.
  if (errno == EBUSY) busy_.with([&](auto& m) { m.insert_or_assign(std::string(tab_id), *dir); });
}

void TabLeaves::retry_removals() {
  std::vector<std::string> removed;
  busy_.with([&](std::map<std::string, fs::path>& m) {
    for (auto it = m.begin(); it != m.end();) {
      if (remove_leaf(it->second)) {
        removed.push_back(it->first);
        it = m.erase(it);
      } else if (errno != EBUSY) {
        it = m.erase(it);  // not a removal that waiting would help
      } else {
        ++it;
      }
    }
  });
  if (removed.empty()) return;
  // created_ is updated after the busy_ callback returns, so its lock is not taken inside busy_'s.
  created_.with([&](std::set<std::string>& s) {
    for (const auto& id : removed) s.erase(id);
  });
}

std::size_t TabLeaves::pending_removals() const {
  return busy_.with([](const std::map<std::string, fs::path>& m) { return m.size(); });
}

TabLeaves& daemon_leaves() {
  // Never destroyed: detached threads may use it while the process ends.
  static TabLeaves* leaves = new TabLeaves(tab_cgroup_root(), lib::is_read_only());
  return *leaves;
}

// These functions forward to the process-wide instance.
std::optional<std::string> cgroup_tab_dir(std::string_view tab_id) { return daemon_leaves().tab_dir(tab_id); }

lib::Result<lib::UniqueFd> cgroup_open_tab_procs(std::string_view tab_id) {
  return daemon_leaves().open_procs(tab_id);
}

void cgroup_apply_limits(std::string_view tab_id, std::uint32_t pid, const model::TabResourceLimits& limits) {
  daemon_leaves().apply_limits(tab_id, pid, limits);
}

void cgroup_kill_tab(std::string_view tab_id) { daemon_leaves().kill_tab(tab_id); }

std::vector<std::uint32_t> cgroup_tab_pids(std::string_view tab_id) { return daemon_leaves().tab_pids(tab_id); }

}  // namespace quorvane::cgroup
