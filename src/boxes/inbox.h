// Storing an upload in a tab's inbox: the inbox is reached beneath the
// working directory's descriptor like a download, and the file is written
// under a unique temporary name in that folder and renamed into place.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "boxes/box_path.h"
#include "lib/durable_write.h"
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

// Creates `<cwd>/inbox` when missing (mode 0777 before the umask; a cwd
// that does not exist is 404 "inbox path unreadable" and nothing is made),
// resolves the cwd and the inbox through
// links (404 "inbox path unreadable"), requires the resolved inbox to lie in
// the cwd and to be named "inbox" (403 "inbox escapes the tab's cwd"), then
// opens it beneath the cwd's descriptor without following any link. Failure
// to create it, or an `inbox` that is no folder (a file, a FIFO, a dangling
// link): 500 "mkdir inbox: <system error>". `still_wanted`, when given, is
// asked once the cwd has answered, before anything is made: false makes
// nothing (404 "inbox path unreadable"). The cwd is held to `reach`
// (open_cwd): one the tab cannot reach, or not the folder its path last
// led to, counts as not existing.
std::variant<OpenedInbox, BoxRefusal> open_inbox(const std::string& cwd,
                                                 const std::function<bool()>& still_wanted = {},
                                                 const lib::FolderReach& reach = {});

// A file of the inbox being written piece by piece: a lib::DurableFile
// with a new temporary file ".<name>.<random>.tmp" in the folder (created
// exclusively, never through a link, mode 0666 before the umask, locked by
// the writer until it is renamed or removed) that commit() syncs and
// renames onto `name` in the same folder (a file or link there is
// replaced, never followed). The temporary file is removed on every
// failure, and by the destructor when commit() was not reached. The folder's
// descriptor is not owned and must outlive the writer.
class InboxFileWriter {
 public:
  // Creates the temporary file; 500 "write inbox/.<name>.tmp: <error>".
  static std::variant<InboxFileWriter, BoxRefusal> create(int dir_fd, std::string name);

  InboxFileWriter(InboxFileWriter&& other) noexcept;
  InboxFileWriter& operator=(InboxFileWriter&&) = delete;
  ~InboxFileWriter();

  // Appends `bytes`; false once a write has failed (later pieces are
  // dropped and commit() refuses).
  bool write(std::string_view bytes);
  // Bytes written so far.
  std::uint64_t size() const { return size_; }
  // Syncs, closes and renames the file into place. 500 "write
  // inbox/.<name>.tmp: <error>" after a failed write, sync or close, 500
  // "rename into inbox/<name>: <error>" after a failed rename.
  std::variant<std::monostate, BoxRefusal> commit();

 private:
  InboxFileWriter(std::string name, lib::DurableFile file);

  std::string name_;
  lib::DurableFile file_;
  std::uint64_t size_ = 0;
};

// What an earlier run left of its uploads in one tab's inbox.
struct UploadLeftovers {
  std::size_t removed = 0;
  // Each leftover that could not be removed: its name and the system error.
  std::vector<std::string> failures;
};

// Removes the upload temporaries (InboxFileWriter's ".<name>.<16 hex
// digits>.tmp" regular files) from `<cwd>/inbox` that no live writer
// holds: what an upload that ended with its daemon (killed, or stopped
// while the file was written) left behind. An upload in progress, of this
// daemon or of another with a tab in the same folder, holds its temporary's
// lock and is left alone (lib::try_remove_unheld_temp). The inbox is
// reached beneath the cwd's descriptor without following a link (an inbox
// that is a link is left alone), and files are removed through the inbox's
// descriptor; nothing else in it is touched. No inbox, or no cwd: nothing
// to do. It may block on a folder that does not answer: run it where no
// answer waits for it.
UploadLeftovers remove_upload_leftovers(const std::string& cwd);

// Writes `bytes` whole as the file `name` in the folder open at `dir_fd`
// through an InboxFileWriter, with its refusals.
std::variant<std::monostate, BoxRefusal> write_inbox_file(int dir_fd, const std::string& name,
                                                          std::string_view bytes);

}  // namespace quorvane::boxes
