/*
 * Builds a deferred reader for a restored tab's saved screen text. The files are opened once, when
 * the reader is made, and each call reads only the tail that the bound can carry, logging a
 * warning when files are present but give no text.
 */
#include "headless/saved_text_read.h"

#include <fmt/format.h>

#include <memory>

#include "storage/per_tab_files.h"

namespace quorvane::headless {

std::uint64_t saved_text_read_bound(CarriedBound bound) { return carried_bytes(bound); }

SavedTextRead open_saved_text(const std::filesystem::path& state_root, const std::string& name, CarriedBound bound,
                              LogSink log, storage::ReadAt read_at, const lib::PerTabStandIns& stand_ins) {
  // The opened files are held by a shared pointer, so every copy of the returned callable reads
  // the same state that was opened here, at restore time.
  return [files = std::make_shared<storage::OpenedOutputState>(storage::open_output_state(state_root, name, stand_ins)),
          bound,
          name, log = std::move(log), read_at = std::move(read_at)] {
    std::optional<std::string> text = files->read_tail(
        [bound](std::string_view text) { return last_rows(text, bound).size(); }, saved_text_read_bound(bound),
        read_at);
    if (text) return text;
    // Nothing under either name is no text; anything else is said.
    const std::optional<std::string>& refused = files->files.refused();
    // A warning is logged only when a file was refused or some file exists. When none exists, the
    // refusal is the reason; otherwise the fixed no-text reason is used.
    if ((refused || !files->files.none()) && log) {
      log(LogLevel::Warn, kLogTarget,
          fmt::format(fmt::runtime(kSavedTextUnreadableFormat), name,
                      files->files.none() ? *refused : std::string(kSavedTextNoText)));
    }
    return text;
  };
}

}  // namespace quorvane::headless
