/*
 * Writes notes to the blackboard file, one JSON line each. Single notes and merged batches are
 * appended under BoardLock. Batches are filtered by id against the board first, so repeated merges
 * add nothing. A full rewrite builds the whole text and hands it to replace_file_durably with a
 * temporary file beside the board.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include <fmt/format.h>

#include "fleet/board.h"
#include "fleet/board_internal.h"
#include "fleet/board_lock.h"
#include "fleet/fnv.h"
#include "fleet/note_ids.h"
#include "lib/replace_file.h"
#include "lib/log.h"
#include "lib/paths.h"
#include "lib/sys_error.h"
#include "lib/unique_fd.h"

namespace quorvane::fleet {

namespace {

// A path with an embedded NUL never reached the system call, so errno says nothing about it; the
// fixed NUL text is reported instead.
std::string system_text(const std::filesystem::path& path, int err) {
  return lib::path_has_nul(path) ? std::string(lib::kNulInPathText) : lib::os_error_text(err);
}

// Whether the open file's last byte is something other than "\n".
bool ends_without_line_end(int fd) {
  struct stat st {};
  // A failed fstat or an empty file counts as properly ended, so no leading line end is added.
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return false;
  char last = '\n';
  for (;;) {
    // pread reads at an offset without moving the file position; EINTR retries the read, and a
    // short read (the file shrank) gives false.
    const ssize_t n = ::pread(fd, &last, 1, st.st_size - 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 && last != '\n';
  }
}

}  // namespace

std::string board_error(std::string_view pattern, const std::filesystem::path& path, std::string_view cause) {
  return fmt::format(fmt::runtime(pattern), path.string(), cause);
}

std::string note_to_line(const model::Note& note) {
  std::string line = model::note_to_json(note);
  line += '\n';
  return line;
}

lib::Status append_board_lines(const std::filesystem::path& board, std::string_view lines) {
  (void)lib::create_dirs(board.parent_path());
  lib::UniqueFd fd;
  bool readable = true;
  if (!lib::path_has_nul(board)) {
    // Read and write access so the last byte can be checked; O_APPEND puts every write at the
    // current end even when another writer has appended meanwhile.
    fd.reset(::open(board.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd && errno == EACCES) {
      // A board we may append to but not read: no line-end check then.
      fd.reset(::open(board.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
      readable = false;
    }
  }
  // Also reached for a NUL path, where fd was never opened; system_text then reports the NUL
  // rather than a stale errno.
  if (!fd) return lib::make_error(board_error(kOpenError, board, system_text(board, errno)));
  lib::Status written;
  // If the board ends in a cut-off line, such as "{\"id\":\"a", the batch is written after a "\n".
  // The fragment then stays on its own line, which the reader skips, instead of swallowing the
  // first new line.
  if (readable && ends_without_line_end(fd.get())) {
    std::string buf;
    buf.reserve(lines.size() + 1);
    buf += '\n';
    buf.append(lines);
    written = lib::write_fully(fd.get(), buf);
  } else {
    written = lib::write_fully(fd.get(), lines);
  }
  if (!written) return lib::make_error(board_error(kWriteError, board, written.error().message));
  return lib::Status::Ok();
}

lib::Result<model::Note> append_note(model::Note note) {
  const std::string origin = board_origin();
  // A caller-given id is kept; otherwise the id comes from this host's origin, the timestamp and
  // the FNV-1a hash of the note's append text, all worked out before the lock is taken.
  if (note.id.empty()) note.id = note_id(origin, note.ts, fnv1a64(append_hash_text(note)));
  if (!note.origin) note.origin = origin;
  const std::filesystem::path board = blackboard_path();
  BoardLock lock(board);
  lib::Status st = append_board_lines(board, note_to_line(note));
  if (!st) return st.error();
  return note;
}

namespace {

// The batch entries with a new id, first occurrence only; `seen` holds the
// board's ids and takes the kept ones.
template <class Set>
std::vector<model::Note> keep_new(Set& seen, const std::vector<model::Note>& batch) {
  // Example: seen {a}, batch [b, "", a, b] keeps [b]; entries with an empty id are dropped, and
  // insert's false second flags a repeat.
  std::vector<model::Note> kept;
  for (const auto& n : batch) {
    if (n.id.empty()) continue;
    if (!seen.insert(n.id).second) continue;
    kept.push_back(n);
  }
  return kept;
}

}  // namespace

std::vector<model::Note> new_ids_filter(const std::vector<model::Note>& existing,
                                        const std::vector<model::Note>& batch) {
  // The views point into `existing` and `batch`, which both outlive this call.
  std::unordered_set<std::string_view> seen;
  seen.reserve(existing.size() + batch.size());
  for (const auto& n : existing) seen.insert(n.id);
  return keep_new(seen, batch);
}

lib::Result<std::size_t> merge_notes(const std::vector<model::Note>& batch) {
  const std::filesystem::path board = blackboard_path();
  // A first look without the lock: a batch with nothing new touches nothing.
  BoardIds look = read_board_ids(board);
  // A copy, so look.ids is still unspent for the locked pass when the stamp shows the file
  // unchanged.
  std::unordered_set<std::string> seen = look.ids;
  if (keep_new(seen, batch).empty()) return std::size_t{0};
  BoardLock lock(board);
  // Under the lock the board is read again unless it is unchanged since the
  // first look, so concurrent merges never append one id twice.
  if (file_stamp(board) != look.stamp) look = read_board_ids(board);
  const std::vector<model::Note> kept = keep_new(look.ids, batch);
  if (kept.empty()) return std::size_t{0};
  std::string buf;
  // All kept lines go out in one append.
  for (const auto& n : kept) buf += note_to_line(n);
  lib::Status st = append_board_lines(board, buf);
  if (!st) return st.error();
  return kept.size();
}

lib::Status rewrite_board(const std::vector<model::Note>& entries) {
  const std::filesystem::path board = blackboard_path();
  std::filesystem::path tmp = board;
  // The temporary file is the board path with its extension replaced by kCompactingExtension, in
  // the board's own directory.
  tmp.replace_extension(kCompactingExtension);
  (void)lib::create_dirs(board.parent_path());
  std::string buf;
  for (const auto& n : entries) buf += note_to_line(n);
  return lib::replace_file_durably(board, tmp, buf, 0666);
}

}  // namespace quorvane::fleet
