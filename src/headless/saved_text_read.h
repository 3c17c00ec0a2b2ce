// Reading back a restored tab's saved screen text: its files opened at the
// restore, under the name the tab was saved with, and read later by the
// tab, only the tail the tab can carry, from the file's end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "headless/carried_text.h"
#include "headless/log_sink.h"
#include "headless/tab_spawn.h"

namespace quorvane::headless {

// A restored tab's saved text is there but holds no text that can be read
// (placeholders: the tab's name, why).
inline constexpr std::string_view kSavedTextUnreadableFormat =
    "restore: the saved text of tab '{}' could not be read ({}); the tab starts without it";
// Why, when a file was opened but gave no text.
inline constexpr std::string_view kSavedTextNoText = "no JSON string of UTF-8 text, or a read error";

// The most bytes of a saved file's end that a text within `bound` takes:
// each of its cells written with a whole style of its own (an escape
// sequence, its ESC escaped in the file) and a character of four bytes,
// and each row's end. A file's end is never read further than this.
inline constexpr std::uint64_t kSavedBytesPerCell = 64;
inline constexpr std::uint64_t kSavedBytesPerRow = 32;
std::uint64_t saved_text_read_bound(CarriedBound bound);

// Opens the saved text of the tab `name` now and returns its reader: the
// text's newest rows within `bound`, read from no more than
// saved_text_read_bound(bound) bytes of the file's end. Nothing saved is no
// text; a file (or its .bak copy) that is there but gives no text is
// logged once, with why, and the tab starts without it.
SavedTextRead open_saved_text(const std::filesystem::path& state_root, const std::string& name, CarriedBound bound,
                              LogSink log = daemon_log_sink);

}  // namespace quorvane::headless
