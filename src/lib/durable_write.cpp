/*
 * Replaces a file by writing a temporary beside it and renaming it into place. DurableFile::create
 * makes the temporary: a fixed name, or up to eight exclusive unique names, optionally flock'ed.
 * write appends and keeps the first failure. commit syncs, closes, renames and then syncs the
 * folder. Any failure before the rename goes through abandon, which closes and unlinks the
 * temporary. write_durably and write_file_durable drive this sequence for one buffer, and
 * try_remove_unheld_temp is the sweep side of the lock.
 */
#include "lib/durable_write.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "lib/unique_fd.h"

namespace quorvane::lib {
namespace {

// Each name collision (EEXIST), or each lock lost to a sweep, uses one attempt; after eight,
// create fails at kCreate with EEXIST.
constexpr int kTempAttempts = 8;
// The longest file name the file systems we write to take (NAME_MAX).
constexpr std::size_t kMaxFileName = 255;
// What unique_temp_name adds to the name: ".", ".", 16 digits, ".tmp".
constexpr std::size_t kTempNameExtra = 1 + 1 + 16 + 4;

Error step_error(std::string_view step, std::string_view cause) {
  std::string text(step);
  text.append(": ").append(cause);
  return make_error(std::move(text));
}

// Locks a temporary just created for its writer. False when a sweep holds
// it or has removed it already; a file system without locks leaves it
// unlocked (a sweep cannot lock it either, so it leaves it).
bool lock_new_temp(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  // Only EWOULDBLOCK means another holder; any other lock error counts as success with no lock
  // held.
  if (rc != 0) return errno != EWOULDBLOCK;
  struct stat st{};
  // A link count of 0 means a sweep unlinked the file between its creation and the lock. A failed
  // fstat is treated as still linked.
  return ::fstat(fd, &st) != 0 || st.st_nlink > 0;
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
  // One generator per thread, seeded once, so threads share no generator state.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t r = rng();
  // A long name is cut (at a character boundary) so that the temporary still
  // fits in a file name: any name that fits itself can be written this way.
  if (name.size() > kMaxFileName - kTempNameExtra) {
    // Example: a 240-byte name is cut to 233 bytes, and 233 + 22 = 255. The loop steps back over
    // UTF-8 continuation bytes (10xxxxxx), so the kept prefix ends on a whole character.
    std::size_t cut = kMaxFileName - kTempNameExtra;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name = name.substr(0, cut);
  }
  std::string out = ".";
  out.append(name).append(".");
  for (int i = 0; i < 16; ++i) {
    // Takes the 16 four-bit digits of the 64-bit draw, lowest first.
    out.push_back(kHex[r & 0xf]);
    r >>= 4;
  }
  out.append(".tmp");
  return out;
}

TempRemovalResult try_remove_unheld_temp(int dir_fd, const std::string& name) {
  // O_NOFOLLOW makes a link at the name fail with ELOOP, which counts as gone. O_NONBLOCK keeps
  // the open of a FIFO from waiting.
  const UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT || err == ELOOP) return {TempRemoval::kGone, 0};
    return {TempRemoval::kFailed, err};
  }
  struct stat held{};
  if (::fstat(fd.get(), &held) != 0) return {TempRemoval::kFailed, errno};
  // Anything other than a regular file is left in place and reported as gone.
  if (!S_ISREG(held.st_mode)) return {TempRemoval::kGone, 0};
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return {TempRemoval::kHeld, 0};
  // The name may have passed to another file since the open.
  struct stat named{};
  if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != held.st_dev ||
      named.st_ino != held.st_ino) {
    return {TempRemoval::kGone, 0};
  }
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0) {
    const int err = errno;
    if (err == ENOENT) return {TempRemoval::kGone, 0};
    return {TempRemoval::kFailed, err};
  }
  return {TempRemoval::kRemoved, 0};
}

bool is_unique_temp_name(std::string_view file_name) {
  constexpr std::string_view kSuffix = ".tmp";
  // The shortest accepted name is 23 bytes, e.g. ".a.0123456789abcdef.tmp", so the name part has
  // at least one byte.
  if (file_name.size() < kTempNameExtra + 1 || file_name.front() != '.') return false;
  if (file_name.substr(file_name.size() - kSuffix.size()) != kSuffix) return false;
  const std::string_view digits = file_name.substr(file_name.size() - kSuffix.size() - 16, 16);
  for (const char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return file_name[file_name.size() - kSuffix.size() - 16 - 1] == '.';
}

bool is_unique_temp_name_of(std::string_view file_name, std::string_view name) {
  // The exact length check rejects temporaries of a name that unique_temp_name had to cut.
  return file_name.size() == name.size() + kTempNameExtra && is_unique_temp_name(file_name) &&
         file_name.substr(1, name.size()) == name;
}

Status write_all(int fd, std::string_view bytes) {
  const int r = write_all_errno(fd, bytes);
  if (r == 0) return Status::Ok();
  // A negative result from write_all_errno means a write wrote nothing; a positive one is an errno
  // value.
  if (r < 0) return make_error(std::string(kShortWrite));
  return make_error(std::strerror(r));
}

DurableFile::DurableFile(int dir_fd, std::string name, std::string temp, UniqueFd fd, bool sync, bool locked)
    : dir_fd_(dir_fd),
      name_(std::move(name)),
      temp_(std::move(temp)),
      fd_(std::move(fd)),
      sync_(sync),
      locked_(locked) {}

DurableFile::DurableFile(DurableFile&& other) noexcept
    : dir_fd_(other.dir_fd_),
      name_(std::move(other.name_)),
      temp_(std::move(other.temp_)),
      fd_(std::move(other.fd_)),
      failure_(other.failure_),
      done_(other.done_),
      sync_(other.sync_),
      locked_(other.locked_) {
  // The moved-from object is marked done, so its destructor does not unlink the temporary the new
  // object now owns.
  other.done_ = true;
}

DurableFile::~DurableFile() {
  // Any failure is dropped here; the temporary is removed and the target left as it was.
  if (!done_) (void)abandon({});
}

std::optional<DurableFailure> DurableFile::abandon(DurableFailure failure) {
  // Closing the descriptor also releases any flock on it; an unlink error is ignored.
  fd_.reset();
  ::unlinkat(dir_fd_, temp_.c_str(), 0);
  done_ = true;
  return failure;
}

std::variant<DurableFile, DurableFailure> DurableFile::create(int dir_fd, std::string name,
                                                              const DurableOptions& options) {
  const auto mode = static_cast<mode_t>(options.mode);
  std::string temp;
  UniqueFd fd;
  int err = EEXIST;
  if (!options.temp_name.empty()) {
    temp = options.temp_name;
    // A fixed name is opened without O_EXCL or O_NOFOLLOW and truncated if it exists, and it is
    // never locked (see locked below).
    fd.reset(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) err = errno;
  } else {
    for (int attempt = 0; attempt < kTempAttempts && !fd; ++attempt) {
      temp = unique_temp_name(name);
      fd.reset(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      if (!fd) {
        err = errno;
        // Only a name collision tries another name; any other error ends the attempts.
        if (err != EEXIST) break;
        continue;
      }
      if (options.hold_lock && !lock_new_temp(fd.get())) {
        // A sweep took the file between its creation and the lock: it is
        // removed (or about to be); another name is tried.
        fd.reset();
        err = EEXIST;
      }
    }
  }
  if (!fd) return DurableFailure{DurableStep::kCreate, err};
  DurableFile file(dir_fd, std::move(name), std::move(temp), std::move(fd), options.sync,
                   options.hold_lock && options.temp_name.empty());
  // openat's mode is masked by the umask, so fchmod sets it exactly; a failure removes the
  // temporary.
  if (options.exact_mode && ::fchmod(file.fd_.get(), mode) != 0) {
    return *file.abandon(DurableFailure{DurableStep::kChmod, errno});
  }
  return file;
}

bool DurableFile::write(std::string_view bytes) {
  // After a failure or completion, further pieces are dropped.
  if (done_ || failure_) return false;
  const int r = write_all_errno(fd_.get(), bytes);
  if (r == 0) return true;
  // A write that wrote nothing is recorded with err 0, the kShortWrite case.
  failure_ = DurableFailure{DurableStep::kWrite, r < 0 ? 0 : r};
  return false;
}

std::optional<DurableFailure> DurableFile::commit() {
  // A second commit reports EBADF at kWrite without touching any file.
  if (done_) return DurableFailure{DurableStep::kWrite, EBADF};
  if (failure_) return abandon(*failure_);
  if (sync_ && fsync_retrying(fd_.get()) != 0) return abandon(DurableFailure{DurableStep::kSync, errno});
  // The lock lives in a second descriptor of the same open file until the
  // rename is done: a sweep never takes a finished temporary from under it.
  const UniqueFd lock(locked_ ? ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0) : -1);
  // release() hands the descriptor over before close, so fd_ no longer owns it whatever close
  // returns; EINTR counts as closed.
  if (::close(fd_.release()) != 0 && errno != EINTR) return abandon(DurableFailure{DurableStep::kClose, errno});
  if (::renameat(dir_fd_, temp_.c_str(), dir_fd_, name_.c_str()) != 0) {
    return abandon(DurableFailure{DurableStep::kRename, errno});
  }
  done_ = true;
  // done_ is already set, so a directory-sync failure does not abandon; the new content is in
  // place.
  if (sync_ && fsync_retrying(dir_fd_) != 0) return DurableFailure{DurableStep::kSyncDirectory, errno};
  return std::nullopt;
}

std::optional<DurableFailure> write_durably(const std::filesystem::path& path, std::string_view bytes,
                                            const DurableOptions& options) {
  // A bare file name such as "a.txt" is written in the current directory ".".
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return DurableFailure{DurableStep::kOpenDirectory, errno};
  auto created = DurableFile::create(dir.get(), path.filename().native(), options);
  if (auto* failed = std::get_if<DurableFailure>(&created)) return *failed;
  DurableFile& file = std::get<DurableFile>(created);
  // The result is ignored because commit returns the first recorded write failure.
  file.write(bytes);
  return file.commit();
}

Status write_file_durable(const std::filesystem::path& path, std::string_view bytes, DurableErrorText form) {
  // Rejected before any system call, since the C string would end at the first NUL and name
  // another file.
  if (path.native().find('\0') != std::string::npos) return make_error(std::string(kNulInFileName));
  const std::optional<DurableFailure> failed = write_durably(path, bytes);
  if (!failed) return Status::Ok();
  // Indexed by the DurableStep value, so the order must match the enum's order.
  static constexpr std::string_view kSteps[] = {"open directory", "create", "chmod", "write",
                                                "sync",           "close",  "rename", "sync directory"};
  // An err of 0 marks a write that wrote nothing, reported with the kShortWrite text.
  const std::string cause = failed->err == 0 ? std::string(kShortWrite) : std::string(std::strerror(failed->err));
  if (form == DurableErrorText::kSystemOnly) return make_error(cause);
  return step_error(kSteps[static_cast<int>(failed->step)], cause);
}

}  // namespace quorvane::lib
