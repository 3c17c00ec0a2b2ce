/*
 * Decides whether a requested relative path names a regular file inside a box of a working
 * directory, and then opens it. check_box_path_text checks the text alone. resolve_box_path opens
 * the cwd once with open_cwd and resolves the path with realpath against the canonical name read
 * back from that descriptor. open_box_file then reaches the resolved remainder again beneath the
 * same descriptor, carried in BoxPath, with openat2 refusing every link, so an element turned into
 * a link in between fails as 404. Every refusal carries the HTTP status and message the route
 * answers.
 */
#include "boxes/box_path.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>

#include "boxes/box_names.h"
#include "lib/debug_quote.h"
#include "lib/paths.h"
#include "lib/text.h"
#include "lib/utf8.h"

namespace quorvane::boxes {
namespace {


// The magic link under /proc through which the kernel names the file open at `fd`: open_cwd reads
// it, and open_box_file reopens through it.
std::string fd_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::optional<std::string> read_fd_path(int fd) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(fd_link(fd).c_str(), buf, sizeof buf);
  // readlink neither terminates the text nor reports truncation, so a result that fills the whole
  // buffer is refused rather than taken as a cut-off path; an error or zero length also gives
  // none.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::string> real_path(const std::string& path) {
  // With a null buffer realpath allocates the result, which is copied and then freed.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  ::free(resolved);
  return out;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }


std::string_view first_element(std::string_view rel) { return rel.substr(0, rel.find('/')); }

BoxRefusal refuse(std::uint16_t status, std::string_view message) { return BoxRefusal{status, std::string(message)}; }

}  // namespace

std::variant<OpenedCwd, int> open_cwd(const std::string& cwd, const lib::FolderReach& reach) {
  // A folder the tab cannot reach fails before anything is opened, with the same ENOENT a missing
  // one gives.
  if (reach.kind == lib::FolderReach::Kind::kUnreachable) return ENOENT;
  OpenedCwd out;
  out.fd.reset(::open(cwd.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!out.fd) return errno;
  std::optional<std::string> canonical = read_fd_path(out.fd.get());
  struct stat opened, named;
  // The name read back must be absolute and must stat to the descriptor's own device and inode; a
  // name that no longer leads to the opened folder fails as ENOENT.
  if (!canonical || canonical->empty() || canonical->front() != '/' || ::fstat(out.fd.get(), &opened) != 0 ||
      ::stat(canonical->c_str(), &named) != 0 || !same_file(opened, named)) {
    return ENOENT;
  }
  // Only a kLeadsTo reach is compared: a folder reached at this path but with another device or
  // inode than the one recorded gives ESTALE.
  if (reach.kind == lib::FolderReach::Kind::kLeadsTo &&
      !(opened.st_dev == reach.identity.dev && opened.st_ino == reach.identity.ino)) {
    return ESTALE;
  }
  out.canonical = std::move(*canonical);
  return out;
}

std::optional<std::string> inside(const std::string& root, const std::string& path) {
  if (!lib::at_or_below(path, root)) return std::nullopt;
  // The offset skips the root and its slash, and min covers path == root. Root "/home/u" with
  // "/home/u/outbox/a" gives "outbox/a", with "/home/u" gives "", and root "/" with "/x" gives
  // "x".
  return path.substr(std::min(path.size(), root == "/" ? std::size_t{1} : root.size() + 1));
}

std::optional<std::string> resolve_inside(const OpenedCwd& cwd, const std::string& rel) {
  const std::optional<std::string> resolved = real_path(cwd.canonical + "/" + rel);
  if (!resolved) return std::nullopt;
  std::optional<std::string> remainder = inside(cwd.canonical, *resolved);
  // An empty remainder is the cwd itself, which is not strictly inside it.
  if (!remainder || remainder->empty()) return std::nullopt;
  return remainder;
}

std::variant<RequestedPath, BoxRefusal> check_box_path_text(std::string_view requested) {
  // Blanks around a UTF-8 path are taken off; the path as sent keeps those
  // at its end for the exact match of resolve_box_path.
  const bool utf8 = lib::is_valid_utf8(requested);
  // Text that is not valid UTF-8 is not trimmed at all, so as_sent and trimmed are then equal.
  const std::string_view as_sent = utf8 ? lib::trim_ws_start(requested) : requested;
  const std::string trimmed(utf8 ? lib::trim_ws(as_sent) : as_sent);
  if (trimmed.empty()) return refuse(400, kEmptyPath);
  if (trimmed.find('\0') != std::string::npos) return refuse(400, kPathHasNul);
  if (trimmed.front() == '/') return refuse(400, kAbsolutePath);

  // Elements as a path reads them: empty elements and "." elements after
  // the first are skipped; a leading "." counts as the first element.
  RequestedPath out;
  std::size_t pos = 0;
  bool first = true;
  // The `<=` reads a final element after a trailing slash: "outbox/" yields "outbox" and then "".
  // Only ".." is refused after the first element, so "outbox//./a" passes.
  while (pos <= trimmed.size()) {
    std::size_t slash = trimmed.find('/', pos);
    if (slash == std::string::npos) slash = trimmed.size();
    const std::string_view element(trimmed.data() + pos, slash - pos);
    pos = slash + 1;
    if (first) {
      first = false;
      // The first element is never empty, since the text is non-empty and does not start with '/'.
      if (element == "." || element == "..") return refuse(400, kMustStartWithBox);
      if (!is_box_name(element)) {
        return refuse(400, std::string(kMustStartWith) + std::string(kBoxPrefixes) + std::string(kGot) +
                               lib::debug_quote_invisible(trimmed));
      }
      out.box = std::string(element);
      continue;
    }
    if (element == "..") {
      return refuse(400, "path contains " + std::string(kParentDir) + "; only normal components allowed");
    }
  }
  out.as_sent = std::string(as_sent);
  out.trimmed = trimmed;
  return out;
}

std::variant<BoxPath, BoxRefusal> resolve_box_path(const std::string& cwd, const RequestedPath& path,
                                                   const lib::FolderReach& reach) {
  auto opened = open_cwd(cwd, reach);
  if (!std::holds_alternative<OpenedCwd>(opened)) {
    BoxRefusal gone = refuse(404, kCwdUnreadable);
    // Only ESTALE marks the refusal as held elsewhere; every other open failure is a plain 404.
    gone.held_elsewhere = std::get<int>(opened) == ESTALE;
    return gone;
  }
  OpenedCwd& dir = std::get<OpenedCwd>(opened);
  // A name may end in blanks that the trimming took off: the listing names
  // such a file as stored, so the path as sent wins when it reaches a file
  // inside a box; else the trimmed path is the one decided on.
  if (path.as_sent.size() != path.trimmed.size()) {
    // As-sent and trimmed differ only in trailing blanks here, since both lost the leading ones. A
    // sent path that resolves outside a box is not refused; the trimmed path below decides.
    if (std::optional<std::string> exact = real_path(dir.canonical + "/" + path.as_sent)) {
      std::optional<std::string> remainder = inside(dir.canonical, *exact);
      if (remainder && is_box_name(first_element(*remainder))) {
        return BoxPath{std::move(dir), std::move(*exact), std::move(*remainder)};
      }
    }
  }
  const std::optional<std::string> file = real_path(dir.canonical + "/" + path.trimmed);
  if (!file) return refuse(404, kFileNotFound);
  // Component-wise containment gives the remainder at once, so the strip
  // cannot fail once the file is inside.
  const std::optional<std::string> remainder = inside(dir.canonical, *file);
  if (!remainder) return refuse(403, kEscapesCwd);
  // Inside the cwd but outside inbox/outbox, for instance through a link resolving to a sibling
  // folder, is a separate 403.
  if (!is_box_name(first_element(*remainder))) return refuse(403, kEscapesBoxes);
  return BoxPath{std::move(dir), *file, *remainder};
}

std::variant<BoxPath, BoxRefusal> check_box_path(const std::string& cwd, std::string_view requested,
                                                 const lib::FolderReach& reach) {
  auto text = check_box_path_text(requested);
  if (auto* r = std::get_if<BoxRefusal>(&text)) return std::move(*r);
  return resolve_box_path(cwd, std::get<RequestedPath>(text), reach);
}

std::variant<lib::UniqueFd, int> open_beneath(int dir_fd, const std::string& rel, int flags) {
  // Zero-initialised, so the mode is 0 and no resolve flag is set beyond those given below.
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir_fd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return lib::UniqueFd(static_cast<int>(fd));
    // openat2 can also give EAGAIN with RESOLVE_BENEATH when a rename races the resolution. Both
    // are retried without bound; any other errno is returned.
    if (errno != EINTR && errno != EAGAIN) return errno;
  }
}

std::variant<OpenedFile, BoxRefusal> open_box_file(const BoxPath& path) {
  // The remainder is the canonical path with every link already resolved, so a link found on this
  // walk means the tree changed after the decision.
  auto located = open_beneath(path.cwd.fd.get(), path.remainder, O_PATH);
  if (!std::holds_alternative<lib::UniqueFd>(located)) return refuse(404, kFileNotFound);
  const lib::UniqueFd& at = std::get<lib::UniqueFd>(located);
  struct stat st;
  if (::fstat(at.get(), &st) != 0) return refuse(404, kFileNotFound);
  // Checked on the O_PATH descriptor, before any read-open, so a FIFO or device is refused with
  // 403 without being opened.
  if (!S_ISREG(st.st_mode)) return refuse(403, kNotRegularFile);

  // Reopened through the located descriptor: the same inode, never a name
  // that could have changed meanwhile.
  OpenedFile out;
  out.fd.reset(::open(fd_link(at.get()).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  struct stat again;
  // The reopened file must still be the one stat'ed through the O_PATH descriptor, and still
  // regular.
  if (!out.fd || ::fstat(out.fd.get(), &again) != 0 || !same_file(st, again) || !S_ISREG(again.st_mode)) {
    return refuse(404, kFileNotFound);
  }
  // The size comes from the stat of the reopened descriptor, not from the first one.
  out.size = static_cast<std::uint64_t>(again.st_size);
  return out;
}

}  // namespace quorvane::boxes
