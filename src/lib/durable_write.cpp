#include "lib/durable_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "lib/unique_fd.h"

namespace quorvane::lib {
namespace {

constexpr int kTempAttempts = 8;
// The longest file name the file systems we write to take (NAME_MAX).
constexpr std::size_t kMaxFileName = 255;
// What unique_temp_name adds to the name: ".", ".", 16 digits, ".tmp".
constexpr std::size_t kTempNameExtra = 1 + 1 + 16 + 4;

Error step_error(std::string_view step, int err) {
  std::string text(step);
  text.append(": ").append(std::strerror(err));
  return make_error(std::move(text));
}

int fsync_retrying(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

std::string unique_temp_name(std::string_view name) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t r = rng();
  // A long name is cut (at a character boundary) so that the temporary still
  // fits in a file name: any name that fits itself can be written this way.
  if (name.size() > kMaxFileName - kTempNameExtra) {
    std::size_t cut = kMaxFileName - kTempNameExtra;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name = name.substr(0, cut);
  }
  std::string out = ".";
  out.append(name).append(".");
  for (int i = 0; i < 16; ++i) {
    out.push_back(kHex[r & 0xf]);
    r >>= 4;
  }
  out.append(".tmp");
  return out;
}

Status write_all(int fd, std::string_view bytes) {
  const int r = write_all_errno(fd, bytes);
  if (r == 0) return Status::Ok();
  if (r < 0) return make_error(std::string(kShortWrite));
  return make_error(std::strerror(r));
}

Status write_file_durable(const std::filesystem::path& path, std::string_view bytes, DurableErrorText form) {
  const auto errno_error = [form](std::string_view step, int err) {
    return form == DurableErrorText::kSystemOnly ? make_error(std::strerror(err)) : step_error(step, err);
  };
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos) return make_error(std::string(kNulInFileName));
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::string name = path.filename().native();

  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno_error("open directory", errno);

  std::string temp;
  UniqueFd fd;
  for (int attempt = 0; attempt < kTempAttempts && !fd; ++attempt) {
    temp = unique_temp_name(name);
    fd.reset(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return errno_error("create", errno);
  }
  if (!fd) return errno_error("create", EEXIST);

  const auto abandon = [&](Error e) {
    fd.reset();
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return Status(std::move(e));
  };
  // The mode is 0600 whatever the umask left.
  if (::fchmod(fd.get(), 0600) != 0) return abandon(errno_error("chmod", errno));
  if (Status s = write_all(fd.get(), bytes); !s) {
    return abandon(form == DurableErrorText::kSystemOnly ? s.error() : make_error("write: " + s.error().message));
  }
  if (fsync_retrying(fd.get()) != 0) return abandon(errno_error("sync", errno));
  if (::close(fd.release()) != 0 && errno != EINTR) return abandon(errno_error("close", errno));
  if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
    return abandon(errno_error("rename", errno));
  }
  if (fsync_retrying(dir.get()) != 0) return errno_error("sync directory", errno);
  return Status::Ok();
}

}  // namespace quorvane::lib
