#include "boxes/inbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "boxes/box_names.h"
#include "lib/durable_write.h"

namespace quorvane::boxes {
namespace {

BoxRefusal refuse(std::uint16_t status, std::string message) { return BoxRefusal{status, std::move(message)}; }

std::optional<std::string> real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  ::free(resolved);
  return out;
}

std::string write_failed(const std::string& name, std::string_view error) {
  std::string m = "write inbox/.";
  m.append(name).append(".tmp: ").append(error);
  return m;
}

}  // namespace

std::variant<OpenedInbox, BoxRefusal> open_inbox(const std::string& cwd, const std::function<bool()>& still_wanted,
                                                 const lib::FolderReach& reach) {
  auto opened = open_cwd(cwd, reach);
  if (still_wanted && !still_wanted()) return refuse(404, std::string(kInboxUnreadable));
  // A working directory that is gone (removed under its shell, or no longer
  // where its path leads) is not made again: the upload would land in a
  // folder nobody is in.
  if (!std::holds_alternative<OpenedCwd>(opened) &&
      (std::get<int>(opened) == ENOENT || std::get<int>(opened) == ESTALE)) {
    BoxRefusal gone = refuse(404, std::string(kInboxUnreadable));
    gone.held_elsewhere = std::get<int>(opened) == ESTALE;
    return gone;
  }
  if (!std::holds_alternative<OpenedCwd>(opened)) {
    return refuse(500, std::string(kMkdirInbox) + std::strerror(std::get<int>(opened)));
  }
  OpenedCwd& dir = std::get<OpenedCwd>(opened);
  const std::string inbox_name(kInbox);
  if (::mkdirat(dir.fd.get(), inbox_name.c_str(), 0777) != 0) {
    const int err = errno;
    // Something already there is fine only when it is (or links to) a
    // folder; a file, a FIFO or a dangling link means the inbox cannot be made.
    struct stat st{};
    const bool folder = err == EEXIST && ::fstatat(dir.fd.get(), inbox_name.c_str(), &st, 0) == 0 &&
                        S_ISDIR(st.st_mode);
    if (!folder) return refuse(500, std::string(kMkdirInbox) + std::strerror(err));
  }

  const std::optional<std::string> resolved = real_path(dir.canonical + "/" + inbox_name);
  if (!resolved) return refuse(404, std::string(kInboxUnreadable));
  const std::optional<std::string> below = inside(dir.canonical, *resolved);
  if (!below) return refuse(403, std::string(kInboxEscapes));
  const std::string& remainder = *below;
  const std::size_t slash = remainder.rfind('/');
  const std::string_view last = slash == std::string::npos ? std::string_view(remainder)
                                                           : std::string_view(remainder).substr(slash + 1);
  if (remainder.empty() || last != kInbox) return refuse(403, std::string(kInboxEscapes));

  auto inbox = open_beneath(dir.fd.get(), remainder, O_RDONLY | O_DIRECTORY);
  if (!std::holds_alternative<lib::UniqueFd>(inbox)) return refuse(404, std::string(kInboxUnreadable));
  return OpenedInbox{std::move(std::get<lib::UniqueFd>(inbox)), *resolved};
}

std::variant<InboxFileWriter, BoxRefusal> InboxFileWriter::create(int dir_fd, std::string name) {
  if (name.find('\0') != std::string::npos) return refuse(500, write_failed(name, lib::kNulInFileName));
  // The files are the user's, readable as any other file they make.
  lib::DurableOptions options;
  options.mode = 0666;
  options.exact_mode = false;
  // As any upload: the sender learns of a lost file; a sync would cost more
  // than the write of a large one.
  options.sync = false;
  // Held for the writer's life: a start-up sweep of leftovers (this
  // daemon's or another's with a tab in the same folder) leaves it alone.
  options.hold_lock = true;
  auto created = lib::DurableFile::create(dir_fd, name, options);
  if (auto* failed = std::get_if<lib::DurableFailure>(&created)) {
    return refuse(500, write_failed(name, std::strerror(failed->err)));
  }
  return InboxFileWriter(std::move(name), std::move(std::get<lib::DurableFile>(created)));
}

InboxFileWriter::InboxFileWriter(std::string name, lib::DurableFile file)
    : name_(std::move(name)), file_(std::move(file)) {}

InboxFileWriter::InboxFileWriter(InboxFileWriter&& other) noexcept
    : name_(std::move(other.name_)), file_(std::move(other.file_)), size_(other.size_) {}

InboxFileWriter::~InboxFileWriter() = default;

bool InboxFileWriter::write(std::string_view bytes) {
  if (!file_.write(bytes)) return false;
  size_ += bytes.size();
  return true;
}

std::variant<std::monostate, BoxRefusal> InboxFileWriter::commit() {
  const std::optional<lib::DurableFailure> failed = file_.commit();
  // A folder that cannot be synced still holds the file.
  if (!failed || failed->step == lib::DurableStep::kSyncDirectory) return std::monostate{};
  if (failed->step == lib::DurableStep::kRename) {
    std::string m = "rename into inbox/";
    m.append(name_).append(": ").append(std::strerror(failed->err));
    return refuse(500, std::move(m));
  }
  const std::string cause = failed->err == 0 ? std::string(lib::kShortWrite) : std::string(std::strerror(failed->err));
  return refuse(500, write_failed(name_, cause));
}

std::variant<std::monostate, BoxRefusal> write_inbox_file(int dir_fd, const std::string& name,
                                                          std::string_view bytes) {
  auto created = InboxFileWriter::create(dir_fd, name);
  if (auto* r = std::get_if<BoxRefusal>(&created)) return std::move(*r);
  InboxFileWriter& writer = std::get<InboxFileWriter>(created);
  writer.write(bytes);
  return writer.commit();
}

UploadLeftovers remove_upload_leftovers(const std::string& cwd) {
  UploadLeftovers out;
  auto opened = open_cwd(cwd);
  if (!std::holds_alternative<OpenedCwd>(opened)) return out;
  auto inbox = open_beneath(std::get<OpenedCwd>(opened).fd.get(), std::string(kInbox), O_RDONLY | O_DIRECTORY);
  if (!std::holds_alternative<lib::UniqueFd>(inbox)) return out;
  const int dir_fd = std::get<lib::UniqueFd>(inbox).get();
  // The listing reads through a descriptor of its own; removals go
  // through the inbox's.
  const int list_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (list_fd < 0) return out;
  DIR* dir = ::fdopendir(list_fd);
  if (!dir) {
    ::close(list_fd);
    return out;
  }
  std::vector<std::string> found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (lib::is_unique_temp_name(name)) found.emplace_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : found) {
    const lib::TempRemovalResult removal = lib::try_remove_unheld_temp(dir_fd, name);
    if (removal.outcome == lib::TempRemoval::kRemoved) {
      ++out.removed;
    } else if (removal.outcome == lib::TempRemoval::kFailed) {
      out.failures.push_back(name + ": " + std::strerror(removal.err));
    }
  }
  return out;
}

}  // namespace quorvane::boxes
