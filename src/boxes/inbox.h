// Storing an upload in a tab's inbox: the inbox is reached beneath the
// working directory's descriptor like a download, and the file is written
// under a unique temporary name in that folder and renamed into place.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "boxes/box_path.h"
#include "lib/unique_fd.h"

namespace quorvane::boxes {

inline constexpr std::string_view kMkdirInbox = "mkdir inbox: ";
inline constexpr std::string_view kInboxUnreadable = "inbox path unreadable";
inline constexpr std::string_view kInboxEscapes = "inbox escapes the tab's cwd";

// The inbox folder open for writing into, with its resolved path.
struct OpenedInbox {
  lib::UniqueFd fd;
  std::string canonical;
};

// Creates `<cwd>/inbox` when missing (mode 0777 before the umask; a missing
// cwd is created with its parents), resolves the cwd and the inbox through
// links (404 "inbox path unreadable"), requires the resolved inbox to lie in
// the cwd and to be named "inbox" (403 "inbox escapes the tab's cwd"), then
// opens it beneath the cwd's descriptor without following any link. Failure
// to create it: 500 "mkdir inbox: <system error>".
std::variant<OpenedInbox, BoxRefusal> open_inbox(const std::string& cwd);

// Writes `bytes` as the file `name` in the folder open at `dir_fd`: a new
// temporary file ".<name>.<random>.tmp" (created exclusively, never through
// a link, mode 0666 before the umask), written whole, closed, then renamed
// onto `name` in the same folder (a file or link there is replaced, never
// followed). On failure the temporary file is removed and the refusal is 500
// "write inbox/.<name>.tmp: <error>" or "rename into inbox/<name>: <error>".
std::variant<std::monostate, BoxRefusal> write_inbox_file(int dir_fd, const std::string& name,
                                                          std::string_view bytes);

}  // namespace quorvane::boxes
