#include "lib/paths.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "lib/utf8.h"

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

// An environment value that is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

fs::path home_base() {
  if (auto home = env_text(kHome)) return fs::path(*home);
  return fs::path(std::string(kNoHomeBase));
}

// Plain joining: one "/" unless the base already ends in one; an empty base
// gives the component alone.
fs::path join(const fs::path& base, std::string_view component) {
  return base / fs::path(std::string(component));
}

fs::path xdg_or(const char* var, std::string_view suffix) {
  if (auto v = env_text(var); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
  return join(home_base(), suffix);
}

Status create_error(const fs::path& p) { return make_error(fmt::format(kErrCreate, p.string(), std::strerror(errno))); }

}  // namespace

fs::path state_dir() { return xdg_or(kXdgStateHome, kStateSuffix); }
fs::path config_dir() { return xdg_or(kXdgConfigHome, kConfigSuffix); }
fs::path home_local_dir() { return join(home_base(), kHomeLocalSuffix); }

bool home_is_set() { return env_text(kHome).has_value(); }

std::optional<fs::path> proc_cwd(std::int32_t pid, const fs::path& proc_root) {
  const fs::path link = proc_root / fmt::format("{}", pid) / "cwd";
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return std::nullopt;
  return target;
}

Status create_private_dirs(const fs::path& root, const fs::path& dir) {
  const fs::path rel = dir.lexically_normal().lexically_relative(root.lexically_normal());
  if (rel.empty() || *rel.begin() == "..") {
    return make_error(fmt::format(kErrNotBelow, dir.string(), root.string()));
  }
  fs::path cur = root;
  for (const fs::path& part : rel) {
    if (part == "." || part.empty()) continue;
    cur /= part;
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
  const fs::path fallback_root(std::string{kNoHomeBase});
  if (!home_is_set()) {
    const fs::path rel = dir.lexically_normal().lexically_relative(fallback_root);
    if (!rel.empty() && *rel.begin() != ".." && *rel.begin() != ".") return create_private_dirs(fallback_root, dir);
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return make_error(fmt::format(kErrCreate, dir.string(), ec.message()));
  return Status::Ok();
}

}  // namespace quorvane::lib
