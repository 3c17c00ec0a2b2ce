#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

#include "fleet/board.h"
#include "fleet/board_internal.h"
#include "fleet/note_ids.h"
#include "lib/file_io.h"
#include "lib/sys_error.h"
#include "lib/unique_fd.h"
#include "lib/text.h"
#include "lib/utf8.h"
#include "model/json_reader.h"
#include "model/json_record.h"

namespace quorvane::fleet {

namespace {

bool blank(std::string_view line) {
  for (const char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\f' && c != '\v') {
      // Fast path over ASCII; anything else decides by the Unicode rule.
      return lib::trim_ws(line).empty();
    }
  }
  return true;
}

// Calls f(entry) for every readable line of the text, in order, the legacy id
// filled in. Lines end at "\n"; a "\r" before it is left on the line, where
// the JSON reader takes it as white space. Each line is decoded by itself: a
// line that is not valid UTF-8 (a fragment cut inside a character by a failed
// write) is skipped like any other unreadable line, and the rest still reads.
template <class F>
void for_each_entry(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    const std::string_view line = text.substr(start, end - start);
    if (lib::is_valid_utf8(line) && !blank(line)) {
      if (auto note = parse_board_line(line)) {
        if (note->id.empty()) note->id = legacy_note_id(*note);
        f(std::move(*note));
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

std::vector<model::Note> parse_text(std::string_view text) {
  std::vector<model::Note> out;
  // One allocation for the list: on a large board the memory first touched
  // costs more than the parse.
  out.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  for_each_entry(text, [&](model::Note&& n) { out.push_back(std::move(n)); });
  return out;
}

// The whole file, read into one buffer of the size fstat reports (growing
// only when the file grew meanwhile); nothing when it cannot be read.
std::optional<std::string> read_board_text(const std::filesystem::path& path) {
  if (lib::path_has_nul(path)) return std::nullopt;
  lib::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  std::string text;
  std::size_t have = 0;
  text.resize(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096);
  for (;;) {
    if (have == text.size()) text.resize(text.size() * 2);
    const ssize_t n = ::read(fd.get(), text.data() + have, text.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  text.resize(have);
  return text;
}

}  // namespace

std::optional<model::Note> parse_board_line(std::string_view line) {
  model::JsonReader r(line);
  // One JSON object, with only blanks, tabs and carriage returns around it.
  if (r.peek_ws() != '{') return std::nullopt;
  model::Note note;
  if (!model::JsonCodec<model::Note>::read_object(r, note, model::Note::json_spec())) return std::nullopt;
  if (!r.finish()) return std::nullopt;
  return note;
}

std::vector<model::Note> parse_board_lines(std::string_view text) {
  return parse_text(text);
}

std::vector<model::Note> read_board() {
  auto text = read_board_text(blackboard_path());
  if (!text) return {};
  return parse_text(*text);
}

FileStamp file_stamp(const std::filesystem::path& path) {
  FileStamp s;
  struct stat st {};
  if (lib::path_has_nul(path) || ::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime_sec = st.st_mtim.tv_sec;
  s.mtime_nsec = st.st_mtim.tv_nsec;
  return s;
}

BoardIds read_board_ids(const std::filesystem::path& path) {
  BoardIds out;
  out.stamp = file_stamp(path);
  auto text = read_board_text(path);
  if (!text) return out;
  out.ids.reserve(static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n')) + 1);
  for_each_entry(*text, [&](model::Note&& n) { out.ids.insert(std::move(n.id)); });
  return out;
}

}  // namespace quorvane::fleet
