// Terminal text export: a terminal's scrollback and screen as text that keeps
// colours and attributes as SGR sequences, one line per logical line (rows
// the terminal wrapped are joined again). Used by the output saver, the
// shutdown save, a tab's respawn and the status snapshot's preview.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "term/rows_copy.h"
#include "term/shared_terminal.h"
#include "term/terminal.h"

namespace quorvane::term_export {

// Where the grid cursor falls in an exported text.
struct TextCursor {
  std::size_t line = 0;    // index among the exported lines
  std::size_t column = 0;  // in cells, from the start of that line
  friend bool operator==(const TextCursor&, const TextCursor&) = default;
};

struct ExportedText {
  // The lines joined with "\n", no newline after the last one.
  std::string text;
  // Absent when the cursor's line was dropped (empty lines at the start or
  // end are dropped).
  std::optional<TextCursor> cursor;
};

// Exports the newest `limit` rows (history plus screen; the whole screen is
// always exported, the limit bounds only the history rows), or every row
// when there is no limit. Takes the terminal's lock only while it copies the
// rows (term::copy_rows); the text is written after the lock is released.
ExportedText export_text(term::SharedTerminal& terminal, std::optional<std::size_t> limit);
ExportedText export_text(const std::shared_ptr<term::SharedTerminal>& terminal, std::optional<std::size_t> limit);

// The same for a terminal the caller already holds (locked or private).
ExportedText export_text(const term::Terminal& terminal, std::optional<std::size_t> limit);
// The same over rows copied out of a terminal; `limit` at most the copy's.
ExportedText export_text(const term::RowsCopy& rows, std::optional<std::size_t> limit);

}  // namespace quorvane::term_export
