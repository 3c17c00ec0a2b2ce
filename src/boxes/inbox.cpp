#include "boxes/inbox.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "boxes/box_names.h"
#include "lib/durable_write.h"

namespace quorvane::boxes {
namespace {

constexpr int kTempAttempts = 8;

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

std::variant<OpenedInbox, BoxRefusal> open_inbox(const std::string& cwd) {
  auto opened = open_cwd(cwd);
  if (!std::holds_alternative<OpenedCwd>(opened) && std::get<int>(opened) == ENOENT) {
    // A working directory that is gone is made again, with the inbox in it.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(cwd) / kInbox, ec);
    if (ec) return refuse(500, std::string(kMkdirInbox) + ec.message());
    opened = open_cwd(cwd);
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
  const std::string& root = dir.canonical;
  std::string remainder;
  if (root == "/") {
    remainder = resolved->substr(1);
  } else if (resolved->size() > root.size() && resolved->compare(0, root.size(), root) == 0 &&
             (*resolved)[root.size()] == '/') {
    remainder = resolved->substr(root.size() + 1);
  } else {
    return refuse(403, std::string(kInboxEscapes));
  }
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
  std::string temp;
  lib::UniqueFd fd;
  int err = EEXIST;
  for (int attempt = 0; attempt < kTempAttempts && !fd; ++attempt) {
    temp = lib::unique_temp_name(name);
    fd.reset(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
      err = errno;
      if (err != EEXIST) break;
    }
  }
  if (!fd) return refuse(500, write_failed(name, std::strerror(err)));
  return InboxFileWriter(dir_fd, std::move(name), std::move(temp), std::move(fd));
}

InboxFileWriter::InboxFileWriter(int dir_fd, std::string name, std::string temp, lib::UniqueFd fd)
    : dir_fd_(dir_fd), name_(std::move(name)), temp_(std::move(temp)), fd_(std::move(fd)) {}

InboxFileWriter::InboxFileWriter(InboxFileWriter&& other) noexcept
    : dir_fd_(other.dir_fd_),
      name_(std::move(other.name_)),
      temp_(std::move(other.temp_)),
      fd_(std::move(other.fd_)),
      size_(other.size_),
      error_(std::move(other.error_)),
      done_(other.done_) {
  other.done_ = true;
}

InboxFileWriter::~InboxFileWriter() {
  if (!done_) remove_temp();
}

void InboxFileWriter::remove_temp() {
  fd_.reset();
  ::unlinkat(dir_fd_, temp_.c_str(), 0);
  done_ = true;
}

bool InboxFileWriter::write(std::string_view bytes) {
  if (done_ || !error_.empty()) return false;
  const lib::Status written = lib::write_all(fd_.get(), bytes);
  if (!written) {
    error_ = written.error().message;
    return false;
  }
  size_ += bytes.size();
  return true;
}

std::variant<std::monostate, BoxRefusal> InboxFileWriter::commit() {
  if (done_) return refuse(500, write_failed(name_, std::strerror(EBADF)));
  if (error_.empty() && ::close(fd_.release()) != 0 && errno != EINTR) error_ = std::strerror(errno);
  if (!error_.empty()) {
    remove_temp();
    return refuse(500, write_failed(name_, error_));
  }
  if (::renameat(dir_fd_, temp_.c_str(), dir_fd_, name_.c_str()) != 0) {
    const int rename_err = errno;
    remove_temp();
    std::string m = "rename into inbox/";
    m.append(name_).append(": ").append(std::strerror(rename_err));
    return refuse(500, std::move(m));
  }
  done_ = true;
  return std::monostate{};
}

std::variant<std::monostate, BoxRefusal> write_inbox_file(int dir_fd, const std::string& name,
                                                          std::string_view bytes) {
  auto created = InboxFileWriter::create(dir_fd, name);
  if (auto* r = std::get_if<BoxRefusal>(&created)) return std::move(*r);
  InboxFileWriter& writer = std::get<InboxFileWriter>(created);
  writer.write(bytes);
  return writer.commit();
}

}  // namespace quorvane::boxes
