#include "term_export/export_text.h"

#include <algorithm>
#include <vector>

#include "lib/text.h"
#include "term/rows_copy.h"
#include "term_export/sgr.h"

namespace quorvane::term_export {
namespace {

// The exported rows written into one buffer, with the extent of each line.
struct Lines {
  std::string text;
  std::vector<std::size_t> starts;  // text offset of each line's start
  std::vector<std::size_t> ends;    // text offset of each line's end
  std::optional<TextCursor> cursor;
};

// `Source` is a Terminal or a RowsCopy of one.
template <class Source>
Lines write_lines(const Source& t, std::optional<std::size_t> limit) {
  const int cols = t.cols();
  const int screen = t.screen_rows();
  const int total = std::max(t.total_rows(), screen);
  const std::size_t n = limit ? std::min<std::size_t>(*limit, static_cast<std::size_t>(total))
                              : static_cast<std::size_t>(total);
  const int history = static_cast<int>(n > static_cast<std::size_t>(screen) ? n - static_cast<std::size_t>(screen) : 0);
  const term::CursorPos cur = t.cursor();

  Lines out;
  out.text.reserve(static_cast<std::size_t>(history + screen) * static_cast<std::size_t>(cols) * 2);
  RowTextBuffer row_text_buffer;  // each row's text, appended whole (trimmed)
  bool continues = false;      // the previous row carried the wrap mark
  std::size_t rows_in_line = 0;  // rows of the current line written before this one
  for (int line = -history; line < screen; ++line) {
    const term::Row& row = t.row(line);
    if (continues) {
      ++rows_in_line;
    } else {
      if (!out.starts.empty()) {
        out.ends.push_back(out.text.size());
        out.text.push_back('\n');
      }
      out.starts.push_back(out.text.size());
      rows_in_line = 0;
    }
    std::string_view row_text = row_text_buffer.write(row);
    const bool wrapped = row.wrapped();
    if (!wrapped) row_text = lib::trim_ws_end(row_text);
    out.text.append(row_text);
    if (line == cur.row) {
      out.cursor = TextCursor{out.starts.size() - 1,
                              static_cast<std::size_t>(cur.col) + rows_in_line * static_cast<std::size_t>(cols)};
    }
    continues = wrapped;
  }
  if (!out.starts.empty()) out.ends.push_back(out.text.size());
  return out;
}

// Drops empty lines at the start and end, shifting the cursor with them.
ExportedText finish(Lines lines) {
  ExportedText result;
  const std::size_t count = lines.starts.size();
  std::size_t first = 0;
  while (first < count && lines.starts[first] == lines.ends[first]) ++first;
  if (first == count) return result;
  std::size_t last = count - 1;
  while (lines.starts[last] == lines.ends[last]) --last;
  lines.text.resize(lines.ends[last]);
  lines.text.erase(0, lines.starts[first]);
  result.text = std::move(lines.text);
  if (lines.cursor && lines.cursor->line >= first && lines.cursor->line <= last) {
    result.cursor = TextCursor{lines.cursor->line - first, lines.cursor->column};
  }
  return result;
}

}  // namespace

ExportedText export_text(const term::Terminal& terminal, std::optional<std::size_t> limit) {
  return finish(write_lines(terminal, limit));
}

ExportedText export_text(const term::RowsCopy& rows, std::optional<std::size_t> limit) {
  return finish(write_lines(rows, limit));
}

ExportedText export_text(term::SharedTerminal& terminal, std::optional<std::size_t> limit) {
  // The rows are copied under the lock and written out after it, so the
  // thread that feeds the terminal waits only for the copy.
  const term::RowsCopy rows = terminal.with([&](term::Terminal& t) {
    return term::copy_rows(t, limit.value_or(static_cast<std::size_t>(t.total_rows())));
  });
  return export_text(rows, limit);
}

ExportedText export_text(const std::shared_ptr<term::SharedTerminal>& terminal, std::optional<std::size_t> limit) {
  if (!terminal) return ExportedText{};
  return export_text(*terminal, limit);
}

}  // namespace quorvane::term_export
