// Replacing a file's content crash-safely.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/result.h"
#include "lib/sys_error.h"
#include "lib/unique_fd.h"

namespace quorvane::lib {

// The one crash-safe writer. Every file whose whole content is replaced is
// written the same way: a temporary file beside the target, the bytes,
// fsync, rename onto the target, fsync of the directory. Until the rename
// the old file stays as it was; a link at the target's name is replaced,
// never followed. The steps fail with the system's error number, and each
// caller words the failure in its own texts.

enum class DurableStep { kOpenDirectory, kCreate, kChmod, kWrite, kSync, kClose, kRename, kSyncDirectory };

struct DurableFailure {
  DurableStep step = DurableStep::kCreate;
  int err = 0;  // errno; 0 for a write that wrote nothing
};

struct DurableOptions {
  // The temporary file's mode from its creation. With `exact_mode` it is
  // set whatever the umask left (files holding secrets); else the umask
  // applies.
  unsigned mode = 0600;
  bool exact_mode = true;
  // Empty: a unique name beside the target (unique_temp_name), created
  // exclusively and never through a link. Else this fixed name beside the
  // target (or an absolute path), created or truncated.
  std::string temp_name;
  // Without `sync` neither the file nor its folder is synced: a crash may
  // lose the new file whole, but never leaves it torn in place. For large
  // files whose loss the sender sees (uploads), where a sync would cost
  // more than the write.
  bool sync = true;
  // With `hold_lock` (unique names only) the writer holds an exclusive
  // flock on its temporary from its creation until it is renamed or
  // removed: a sweep of leftovers (try_remove_unheld_temp) takes only the
  // temporaries no live writer holds.
  bool hold_lock = false;
};

// A file being written piece by piece into the folder open at a descriptor
// that the writer borrows (it must outlive the writer). The temporary file
// is removed on every failure before the rename, and by the destructor when
// commit() was not reached.
class DurableFile {
 public:
  static std::variant<DurableFile, DurableFailure> create(int dir_fd, std::string name,
                                                          const DurableOptions& options = {});

  DurableFile(DurableFile&& other) noexcept;
  DurableFile& operator=(DurableFile&&) = delete;
  ~DurableFile();

  // Appends `bytes`; false once a write has failed (later pieces are dropped
  // and commit() returns that failure).
  bool write(std::string_view bytes);
  // Syncs, closes and renames the file into place, then syncs the folder. A
  // kSyncDirectory failure comes after the rename: the new content is in
  // place.
  std::optional<DurableFailure> commit();

 private:
  DurableFile(int dir_fd, std::string name, std::string temp, UniqueFd fd, bool sync, bool locked);
  std::optional<DurableFailure> abandon(DurableFailure failure);

  int dir_fd_;
  std::string name_;
  std::string temp_;
  UniqueFd fd_;
  std::optional<DurableFailure> failure_;  // the first write failure
  bool done_ = false;                      // renamed into place or removed
  bool sync_ = true;
  bool locked_ = false;  // fd_ holds the temporary's flock
};

// Replaces `path`'s content with `bytes` through a DurableFile in its
// folder (kOpenDirectory when that cannot be opened). The caller checks the
// path for NUL bytes.
std::optional<DurableFailure> write_durably(const std::filesystem::path& path, std::string_view bytes,
                                            const DurableOptions& options = {});

inline constexpr std::string_view kNulInFileName = kNulInPathText;
inline constexpr std::string_view kShortWrite = kWriteZeroText;

// How a failure reads: "<step>: <system error text>" ("create: Read-only
// file system"), or the system's text alone for messages that have their own
// context.
enum class DurableErrorText { kWithStep, kSystemOnly };

// For files holding secrets: a DurableFile of mode 0600 with a unique
// temporary name. Errors carry the failing step's system error text. On
// failure the temporary file is removed and the target is untouched.
Status write_file_durable(const std::filesystem::path& path, std::string_view bytes,
                          DurableErrorText form = DurableErrorText::kWithStep);

// Writes every byte to `fd`, retrying interrupted and partial writes; a write
// that writes nothing fails with kShortWrite.
Status write_all(int fd, std::string_view bytes);

// A name for a temporary file beside `name`: ".<name>.<16 hex digits>.tmp"
// with random digits. A name too long for that to fit in 255 bytes is cut
// at a UTF-8 character boundary first, so the result never exceeds 255.
std::string unique_temp_name(std::string_view name);

// Removes the temporary `name` in the folder open at `dir_fd` unless a live
// writer holds it (DurableOptions::hold_lock): the file is opened without
// following a link, locked without waiting, and removed only while the lock
// is held and the name still names the locked file. kRemoved, kHeld (a
// writer holds it, or no lock can be taken: it is left), kGone (no such
// regular file), or kFailed with errno.
enum class TempRemoval { kRemoved, kHeld, kGone, kFailed };
struct TempRemovalResult {
  TempRemoval outcome = TempRemoval::kGone;
  int err = 0;
};
TempRemovalResult try_remove_unheld_temp(int dir_fd, const std::string& name);

// Whether `file_name` has the form unique_temp_name gives: ".", a name of at
// least one byte, ".", 16 lower-case hexadecimal digits, ".tmp".
bool is_unique_temp_name(std::string_view file_name);

// Whether `file_name` is one unique_temp_name(`name`) gives, `name` kept
// whole.
bool is_unique_temp_name_of(std::string_view file_name, std::string_view name);

}  // namespace quorvane::lib
