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
  if (::mkdirat(dir.fd.get(), inbox_name.c_str(), 0777) != 0 && errno != EEXIST) {
    return refuse(500, std::string(kMkdirInbox) + std::strerror(errno));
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

std::variant<std::monostate, BoxRefusal> write_inbox_file(int dir_fd, const std::string& name,
                                                          std::string_view bytes) {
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

  lib::Status written = lib::write_all(fd.get(), bytes);
  if (written && ::close(fd.release()) != 0 && errno != EINTR) {
    written = lib::make_error(std::strerror(errno));
  }
  if (!written) {
    fd.reset();
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return refuse(500, write_failed(name, written.error().message));
  }
  if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) {
    const int rename_err = errno;
    ::unlinkat(dir_fd, temp.c_str(), 0);
    std::string m = "rename into inbox/";
    m.append(name).append(": ").append(std::strerror(rename_err));
    return refuse(500, std::move(m));
  }
  return std::monostate{};
}

}  // namespace quorvane::boxes
