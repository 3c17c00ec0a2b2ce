/*
 * Works out the per-user state, config and local roots from the XDG variables and HOME, falls back
 * to a base under /tmp when HOME is unset, and creates directories on demand. Each root call reads
 * the environment again. Without HOME, checked() walks the existing directories below the fallback
 * base and swaps in the refused root if one is a link, not a directory, or another user's, warning
 * once per refusal text. create_dirs sends fallback directories through create_private_dirs, which
 * makes each component 0700 and checks it after mkdir. The remaining helpers compare and reshape
 * path text without touching the file system.
 */
#include "lib/paths.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "lib/env_text.h"
#include "lib/log.h"

namespace quorvane::lib {
namespace fs = std::filesystem;

namespace {

constexpr const char* kXdgStateHome = "XDG_STATE_HOME";
constexpr const char* kXdgConfigHome = "XDG_CONFIG_HOME";
constexpr const char* kHome = "HOME";
constexpr std::string_view kStateSuffix = ".local/state";
constexpr std::string_view kConfigSuffix = ".config";
constexpr std::string_view kHomeLocalSuffix = ".local";

constexpr char kErrSymlink[] = "refusing directory {}: it is a symbolic link";
constexpr char kErrNotDir[] = "refusing directory {}: not a directory";
constexpr char kErrOwner[] = "refusing directory {}: owned by another user";
constexpr char kErrNotBelow[] = "directory {} is not below {}";
constexpr char kErrCreate[] = "cannot create directory {}: {}";
constexpr char kFallbackRefused[] =
    "HOME is not set: {}; nothing is read from or written to the fallback directory";
constexpr char kFallbackRefusedLine[] =
    "warning: HOME is not set: {}; nothing is read from or written to the fallback directory\n";
constexpr std::string_view kPathsLogTarget = "quorvane";

// Guards the base cell, which set_no_home_base may replace while roots are being computed;
// no_home_base returns a copy taken under the lock.
std::mutex g_base_mutex;
fs::path& no_home_base_cell() {
  static fs::path* base = new fs::path(std::string(kNoHomeBase));  // lives until the process ends
  return *base;
}

fs::path no_home_base() {
  std::lock_guard lock(g_base_mutex);
  return no_home_base_cell();
}

// Each existing directory from below `base` down to `dir`/quorvane must be a
// real directory of this user; the first missing one ends the check (the
// rest is created privately). The refusal text, or nothing.
std::optional<std::string> unsafe_fallback(const fs::path& base, const fs::path& dir) {
  // For example, base "/tmp" and dir "/tmp/.local/state" give ".local/state/quorvane", so
  // /tmp/.local, /tmp/.local/state and /tmp/.local/state/quorvane are checked in that order.
  const fs::path rel = (dir / kProductDirName).lexically_normal().lexically_relative(base.lexically_normal());
  fs::path cur = base;
  for (const fs::path& part : rel) {
    if (part == "." || part.empty()) continue;
    cur /= part;
    struct stat st {};
    // lstat, not stat, so a link is judged as a link and not as its target; a missing component
    // ends the walk with no refusal.
    if (::lstat(cur.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return fmt::format(kErrSymlink, cur.string());
    if (!S_ISDIR(st.st_mode)) return fmt::format(kErrNotDir, cur.string());
    if (st.st_uid != ::geteuid()) return fmt::format(kErrOwner, cur.string());
  }
  return std::nullopt;
}

// The refusals already warned about: each once, whichever root it refuses
// (a link at the saved-tabs folder is told even after one at the settings
// folder was).
std::mutex g_warned_mutex;
std::set<std::string>& warned_refusals() {
  static auto* warned = new std::set<std::string>();  // lives until the process ends
  return *warned;
}

bool first_warning_of(const std::string& refusal) {
  std::lock_guard lock(g_warned_mutex);
  // insert's second member is true only for a text not seen before, so concurrent callers warn
  // once per text.
  return warned_refusals().insert(refusal).second;
}

fs::path home_base() {
  // An empty HOME still counts as set; joined with an empty base it gives a relative root such as
  // ".local/state".
  if (auto home = env_text(kHome)) return fs::path(*home);
  return no_home_base();
}

// A root below the no-HOME base is used only while it is safe: otherwise
// every read and write goes to the refused root, where each fails.
fs::path checked(fs::path root) {
  // With HOME set, no directory is checked; only the fallback roots are inspected.
  if (home_is_set()) return root;
  if (auto refusal = unsafe_fallback(no_home_base(), root)) {
    if (first_warning_of(*refusal)) {
      // Before the daemon's logger is installed (and always in the client)
      // the warning goes straight to standard error.
      if (log_detail::enabled(LogLevel::Warn, kPathsLogTarget)) {
        QV_WARN(kPathsLogTarget, kFallbackRefused, *refusal);
      } else {
        std::fputs(fmt::format(kFallbackRefusedLine, *refusal).c_str(), stderr);
      }
    }
    return fs::path(std::string(kRefusedRoot));
  }
  return root;
}

// Plain joining: one "/" unless the base already ends in one; an empty base
// gives the component alone.
fs::path join(const fs::path& base, std::string_view component) {
  return base / fs::path(std::string(component));
}


Status create_error(const fs::path& p) { return make_error(fmt::format(kErrCreate, p.string(), std::strerror(errno))); }

}  // namespace

fs::path state_dir() {
  // An empty or relative XDG_STATE_HOME is ignored in favour of the HOME-based root; an absolute
  // one is used without any check.
  if (auto v = env_text(kXdgStateHome); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
  return checked(join(home_base(), kStateSuffix));
}
fs::path config_dir() {
  if (auto v = env_text(kXdgConfigHome); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
  return checked(join(home_base(), kConfigSuffix));
}
fs::path home_local_dir() { return checked(join(home_base(), kHomeLocalSuffix)); }

void set_no_home_base(const fs::path& base) {
  std::lock_guard lock(g_base_mutex);
  no_home_base_cell() = base;
}

bool home_is_set() { return env_text(kHome).has_value(); }

bool at_or_below(std::string_view path, std::string_view point) {
  while (point.size() > 1 && point.back() == '/') point.remove_suffix(1);
  // The root "/" contains every absolute path.
  if (point == "/") return !path.empty() && path.front() == '/';
  // Worked example: point "/a/" is trimmed to "/a"; path "/a/b" shares the prefix and continues
  // with '/', so it is below, while "/ab" continues with 'b' and is not.
  if (path.size() < point.size() || path.compare(0, point.size(), point) != 0) return false;
  return path.size() == point.size() || path[point.size()] == '/';
}

bool same_path_components(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  auto skip_empty = [](fs::path::iterator& it, const fs::path::iterator& end) {
    while (it != end && it->empty()) ++it;
  };
  while (true) {
    skip_empty(ia, a.end());
    skip_empty(ib, b.end());
    // Equal only when both run out together; the empty elements that trailing or doubled slashes
    // produce are skipped on both sides.
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (*ia != *ib) return false;
    ++ia;
    ++ib;
  }
}

std::string folder_form(std::string_view path) {
  std::string out = path.starts_with('/') ? "/" : "";
  std::size_t at = 0;
  // Looping while at <= size also handles a last component with no slash after it; e.g. "a//./b/"
  // gives "a/b", "/" stays "/", and "" gives ".".
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out.push_back('/');
      out.append(part);
    }
    at = end + 1;
  }
  return out.empty() ? "." : out;
}

bool bears_removed_mark(const fs::path& path) {
  return path.native().ends_with(std::string_view(kRemovedFolderMark));
}

std::optional<fs::path> proc_cwd(std::int32_t pid, const fs::path& proc_root) {
  const fs::path link = proc_root / fmt::format("{}", pid) / "cwd";
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return std::nullopt;
  return target;
}

Status create_private_dirs(const fs::path& root, const fs::path& dir) {
  const fs::path rel = dir.lexically_normal().lexically_relative(root.lexically_normal());
  // An empty result or one starting with ".." means dir is not below root; e.g. root "/tmp" and
  // dir "/etc" give "../etc".
  if (rel.empty() || *rel.begin() == "..") {
    return make_error(fmt::format(kErrNotBelow, dir.string(), root.string()));
  }
  fs::path cur = root;
  for (const fs::path& part : rel) {
    if (part == "." || part.empty()) continue;
    cur /= part;
    // EEXIST is tolerated so existing components go through the same lstat checks as new ones; the
    // umask can still narrow 0700.
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return create_error(cur);
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) return create_error(cur);
    if (S_ISLNK(st.st_mode)) return make_error(fmt::format(kErrSymlink, cur.string()));
    if (!S_ISDIR(st.st_mode)) return make_error(fmt::format(kErrNotDir, cur.string()));
    if (st.st_uid != ::geteuid()) return make_error(fmt::format(kErrOwner, cur.string()));
  }
  return Status::Ok();
}

Status create_dirs(const fs::path& dir) {
  const fs::path fallback_root = no_home_base();
  if (!home_is_set()) {
    const fs::path rel = dir.lexically_normal().lexically_relative(fallback_root);
    // Only paths strictly below the fallback base take the private route; the base itself
    // (relative ".") or a path outside it goes to create_directories.
    if (!rel.empty() && *rel.begin() != ".." && *rel.begin() != ".") return create_private_dirs(fallback_root, dir);
  }
  std::error_code ec;
  // An already existing directory leaves ec clear, so this succeeds; new directories get default
  // permissions.
  fs::create_directories(dir, ec);
  if (ec) return make_error(fmt::format(kErrCreate, dir.string(), ec.message()));
  return Status::Ok();
}

}  // namespace quorvane::lib
