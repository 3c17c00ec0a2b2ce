// Whether a requested download path lies inside a box of a tab's working
// directory, decided on canonical paths, and the descriptor-based opening of
// what was decided: the working directory is opened once and the file is
// reached beneath it without following any link, so a path element swapped
// for a link after the decision fails instead of reaching outside.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/folder_reach.h"
#include "lib/unique_fd.h"

namespace quorvane::boxes {

inline constexpr std::string_view kEmptyPath = "empty path";
inline constexpr std::string_view kPathHasNul = "path contains NUL";
inline constexpr std::string_view kAbsolutePath = "absolute paths rejected";
inline constexpr std::string_view kMustStartWithBox = "path must start with inbox/ or outbox/";
inline constexpr std::string_view kMustStartWith = "path must start with ";
inline constexpr std::string_view kBoxPrefixes = "inbox/ or outbox/";
inline constexpr std::string_view kGot = " \xE2\x80\x94 got ";
inline constexpr std::string_view kParentDir = "ParentDir";
inline constexpr std::string_view kCwdUnreadable = "cwd unreadable";
inline constexpr std::string_view kFileNotFound = "file not found";
inline constexpr std::string_view kEscapesCwd = "symlink escapes the tab's cwd";
inline constexpr std::string_view kStripFailed = "path strip failed";
inline constexpr std::string_view kEscapesBoxes = "symlink escapes the sandbox dirs";
inline constexpr std::string_view kNotRegularFile = "not a regular file";

// A refusal: the HTTP status and the error message the route answers.
struct BoxRefusal {
  std::uint16_t status = 0;
  std::string message;
  // The tab's folder was opened by its path and found not to be the folder
  // it is held to (open_cwd's ESTALE): its path leads elsewhere now.
  bool held_elsewhere = false;
};

// The working directory opened once (O_PATH) with its canonical path taken
// from that descriptor.
struct OpenedCwd {
  lib::UniqueFd fd;
  std::string canonical;
};

// Opens `cwd` and resolves it; fails when it cannot be opened or its path no
// longer names the opened folder. Held to `reach` (where the tab's folder
// was last found to be): a folder the tab cannot reach, or one that is not
// the folder its path last led to (a mount taken away or put over since),
// is not opened or let go: the first fails as one that does not exist
// (ENOENT), the second with ESTALE, which its callers answer as the first.
std::variant<OpenedCwd, int> open_cwd(const std::string& cwd, const lib::FolderReach& reach = {});

// The absolute path `path` relative to `root` when it is `root` ("") or
// lies below it, component by component; none otherwise.
std::optional<std::string> inside(const std::string& root, const std::string& path);

// `rel` resolved through links from the opened cwd, relative to the cwd's
// canonical path; none when it does not resolve or does not lie strictly
// inside the cwd.
std::optional<std::string> resolve_inside(const OpenedCwd& cwd, const std::string& rel);

// A requested file that passed every check.
struct BoxPath {
  OpenedCwd cwd;
  std::string canonical;  // absolute, every link resolved
  std::string remainder;  // canonical relative to the cwd ("outbox/a/b.txt")
};

// A requested path that passed the rules of its text: the first element
// is a box, no element is "..".
struct RequestedPath {
  std::string as_sent;  // leading blanks taken off, trailing ones kept (names may end in blanks)
  std::string trimmed;  // blanks taken off at both ends
  std::string box;      // "inbox" or "outbox"
};

// The checks of the text alone, in order: trimmed path not empty (400
// "empty path"), no NUL (400), not absolute (400), first element a plain
// name (400), that name a box (400 "path must start with inbox/ or outbox/
// — got \"...\""), no ".." element (400 "path contains ParentDir; only
// normal components allowed"). Touches no file.
std::variant<RequestedPath, BoxRefusal> check_box_path_text(std::string_view requested);

// The checks on the file system, in order: cwd resolvable (404 "cwd
// unreadable"), file resolvable (404 "file not found"), inside the cwd (403
// "symlink escapes the tab's cwd"), remainder inside a box (403 "symlink
// escapes the sandbox dirs"). A path sent with trailing blanks that names a
// file inside a box as sent is taken as sent.
// The cwd is held to `reach` (open_cwd).
std::variant<BoxPath, BoxRefusal> resolve_box_path(const std::string& cwd, const RequestedPath& path,
                                                   const lib::FolderReach& reach = {});

// Both, in that order.
std::variant<BoxPath, BoxRefusal> check_box_path(const std::string& cwd, std::string_view requested,
                                                 const lib::FolderReach& reach = {});

// Opens `rel` beneath `dir_fd` with openat2: no element may be a link or
// lead outside (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS |
// RESOLVE_NO_MAGICLINKS). Returns the descriptor or the errno.
std::variant<lib::UniqueFd, int> open_beneath(int dir_fd, const std::string& rel, int flags);

// A regular file open for reading.
struct OpenedFile {
  lib::UniqueFd fd;
  std::uint64_t size = 0;
};

// Opens the decided file beneath the cwd descriptor (O_PATH), refuses
// anything but a regular file (403 "not a regular file"; a pipe is never
// opened for reading, a device never opened), then reopens it for reading
// and requires the same device and inode. Anything else that fails is 404
// "file not found".
std::variant<OpenedFile, BoxRefusal> open_box_file(const BoxPath& path);

}  // namespace quorvane::boxes
