#include "headless/earlier_run.h"

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "headless/process_tree.h"
#include "lib/process.h"
#include "lib/reaper_reports.h"
#include "lib/sealed_program.h"
#include "tab_reaper/command_line.h"
#include "tab_reaper/load.h"

namespace quorvane::headless {
namespace {

std::optional<std::filesystem::path> exe_of(const agent_probe::ProcFs& proc, pid_t pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(proc.root() / std::to_string(pid) / "exe", ec);
  if (ec) return std::nullopt;
  return target;
}

// The daemon a tab reaper names in its command line; empty when it names
// none.
std::string reaper_identity(const agent_probe::ProcFs& proc, pid_t pid) {
  const auto cmdline = proc.read(static_cast<std::uint32_t>(pid), "cmdline");
  return cmdline ? tab_reaper::identity_in_command_line(*cmdline) : std::string();
}

// One walk of the process directory: every process of `self`'s user whose
// mark `wanted` accepts, that no running program of `self`'s executable has
// above it and that no tab reaper of another daemon than `identity` holds,
// with its mark.
class EarlierRunSearch {
 public:
  EarlierRunSearch(const agent_probe::ProcFs& proc, pid_t self, std::string_view identity)
      : proc_(proc), self_(self), identity_(identity) {
    uid_ = proc.owner_uid(std::to_string(self));
    exe_ = exe_of(proc, self);
    reaper_exe_ = lib::sealed_program_exe_link(lib::kReaperProgramName);
    private_reaper_exe_ = tab_reaper::private_program_path();
  }

  // Loaded from memory, or from its private file where memory would not do.
  bool is_reaper(pid_t pid) const {
    const auto exe = exe_of(proc_, pid);
    return exe && (exe == reaper_exe_ || exe == private_reaper_exe_);
  }

  // Whether `pid` is a tab reaper that names this daemon.
  bool our_reaper(pid_t pid) const { return is_reaper(pid) && reaper_identity(proc_, pid) == identity_; }

  // Every tab reaper of `self`'s user that names this daemon and that no
  // running program of `self`'s executable has above it, marked or not.
  void each_reaper(const std::function<void(pid_t)>& found) {
    if (!uid_) return;
    for (const pid_t pid : pid_entries(proc_.root())) {
      if (pid == self_ || proc_.owner_uid(std::to_string(pid)) != uid_) continue;
      if (!our_reaper(pid) || not_ours(pid)) continue;
      found(pid);
    }
  }

  void each(const std::function<bool(std::string_view)>& wanted,
            const std::function<void(pid_t, std::string&&)>& found) {
    if (!uid_) return;
    for (const pid_t pid : pid_entries(proc_.root())) {
      if (pid == self_ || proc_.owner_uid(std::to_string(pid)) != uid_) continue;
      // A program between two images is waited for: its mark comes back.
      auto mark = tab_mark_after_load(proc_, pid);
      if (!mark || mark->empty() || !wanted(*mark) || not_ours(pid)) continue;
      found(pid, std::move(*mark));
    }
  }

 private:
  bool ours(pid_t pid) {
    auto it = ours_.find(pid);
    if (it == ours_.end()) it = ours_.emplace(pid, exe_ && exe_of(proc_, pid) == exe_).first;
    return it->second;
  }

  // Whether the process belongs to a running program of this executable
  // (found by lineage there, or another daemon's), or to a tab reaper that
  // serves another daemon (a copy of the executable with a copy of the
  // tabs, whose tab ids are this daemon's too).
  bool not_ours(pid_t pid) {
    // A parent chain that loops (torn reads) ends at its length bound.
    for (int depth = 0; depth < 4096; ++depth) {
      if (is_reaper(pid) && reaper_identity(proc_, pid) != identity_) return true;
      const auto parent = parent_of(proc_, pid);
      if (!parent || *parent <= 1) return false;
      if (*parent == self_ || ours(*parent)) return true;
      pid = *parent;
    }
    return false;
  }

  const agent_probe::ProcFs& proc_;
  pid_t self_;
  std::optional<std::uint32_t> uid_;
  std::optional<std::filesystem::path> exe_;
  std::optional<std::filesystem::path> reaper_exe_;
  std::filesystem::path private_reaper_exe_;
  std::string identity_;
  std::unordered_map<pid_t, bool> ours_;
};

}  // namespace

void continue_through_pidfd(pid_t pid, const std::function<bool()>& still_it) {
  const lib::UniqueFd fd = lib::open_pidfd(pid);
  if (!fd || !still_it()) return;
  (void)lib::signal_pidfd(fd.get(), SIGCONT);
}

void continue_earlier_reapers(const agent_probe::ProcFs& proc, pid_t self, std::string_view identity,
                              const ContinueProcess& cont) {
  if (identity.empty()) return;
  EarlierRunSearch search(proc, self, identity);
  search.each_reaper([&](pid_t pid) { cont(pid, [&] { return search.our_reaper(pid); }); });
}

std::set<std::string> ids_with_earlier_programs(const agent_probe::ProcFs& proc, pid_t self,
                                                std::string_view identity, const std::set<std::string>& ids) {
  std::set<std::string> out;
  if (ids.empty()) return out;
  EarlierRunSearch search(proc, self, identity);
  search.each([&](std::string_view mark) { return ids.count(std::string(mark)) > 0; },
              [&](pid_t, std::string&& mark) { out.insert(std::move(mark)); });
  return out;
}

std::vector<EarlierRunRoot> earlier_run_roots(const agent_probe::ProcFs& proc, pid_t self,
                                              std::string_view identity, std::string_view tab_id) {
  std::vector<EarlierRunRoot> out;
  if (tab_id.empty()) return out;
  EarlierRunSearch search(proc, self, identity);
  search.each([&](std::string_view mark) { return mark == tab_id; },
              [&](pid_t pid, std::string&&) { out.push_back(EarlierRunRoot{pid, search.is_reaper(pid)}); });
  std::sort(out.begin(), out.end(), [](const EarlierRunRoot& a, const EarlierRunRoot& b) { return a.pid < b.pid; });
  return out;
}

}  // namespace quorvane::headless
