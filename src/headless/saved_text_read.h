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
#include "lib/state_file.h"
#include "storage/saved_text_tail.h"

namespace quorvane::headless {

// A restored tab's saved text is there but holds no text that can be read
// (placeholders: the tab's name, why).
inline constexpr std::string_view kSavedTextUnreadableFormat =
    "restore: the saved text of tab '{}' could not be read ({}); the tab starts without it";
// Why, when a file was opened but gave no text.
inline constexpr std::string_view kSavedTextNoText = "no JSON string of UTF-8 text, or a read error";

// The most bytes of a saved file's end that are read for a text within
// `bound`: what the text may keep (carried_bytes). The file's escapes only
// lengthen a text, so no more of its end ever holds more than that; a text
// made mostly of escapes (which take no rows) is read no further than a
// plain one.
std::uint64_t saved_text_read_bound(CarriedBound bound);

// Opens the saved text of the tab `name` now and returns its reader: the
// text's newest rows within `bound`, read from no more than
// saved_text_read_bound(bound) bytes of the file's end. Nothing saved is no
// text; a file (or its .bak copy) that is there but gives no text is
// logged once, with why, and the tab starts without it. Each file is
// followed by its stand-in, if any. `read_at` reads the files (pread when
// none is given).
SavedTextRead open_saved_text(const std::filesystem::path& state_root, const std::string& name, CarriedBound bound,
                              LogSink log = daemon_log_sink, storage::ReadAt read_at = {},
                              const lib::PerTabStandIns& stand_ins = {});

}  // namespace quorvane::headless
