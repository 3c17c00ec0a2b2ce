#include "fleet/board.h"
#include "fleet/note_ids.h"
#include "lib/file_io.h"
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

// Lines of valid UTF-8 text, each without its "\n" (a "\r" before it is
// left on the line: the JSON reader takes it as white space).
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    f(text.substr(start, end - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

std::vector<model::Note> parse_valid_text(std::string_view text) {
  std::vector<model::Note> out;
  for_each_line(text, [&](std::string_view line) {
    if (blank(line)) return;
    auto note = parse_board_line(line);
    if (!note) return;
    if (note->id.empty()) note->id = legacy_note_id(*note);
    out.push_back(std::move(*note));
  });
  return out;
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
  if (!lib::is_valid_utf8(text)) return {};
  return parse_valid_text(text);
}

std::vector<model::Note> read_board() {
  auto text = lib::read_whole_file(blackboard_path());
  if (!text) return {};
  return parse_board_lines(*text);
}

}  // namespace quorvane::fleet
