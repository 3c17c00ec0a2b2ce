#include "headless/saved_text_read.h"

#include <fmt/format.h>

#include <memory>

#include "storage/per_tab_files.h"

namespace quorvane::headless {

std::uint64_t saved_text_read_bound(CarriedBound bound) {
  const auto cols = static_cast<std::uint64_t>(std::max(bound.cols, 1));
  return static_cast<std::uint64_t>(bound.rows) * (cols * kSavedBytesPerCell + kSavedBytesPerRow);
}

SavedTextRead open_saved_text(const std::filesystem::path& state_root, const std::string& name, CarriedBound bound,
                              LogSink log) {
  return [files = std::make_shared<storage::OpenedOutputState>(storage::open_output_state(state_root, name)), bound,
          name, log = std::move(log)] {
    std::optional<std::string> text = files->read_tail(
        [bound](std::string_view text) { return last_rows(text, bound).size(); }, saved_text_read_bound(bound));
    if (text) return text;
    // Nothing under either name is no text; anything else is said.
    const std::optional<std::string>& refused = files->files.refused();
    if ((refused || !files->files.none()) && log) {
      log(LogLevel::Warn, kLogTarget,
          fmt::format(fmt::runtime(kSavedTextUnreadableFormat), name,
                      files->files.none() ? *refused : std::string(kSavedTextNoText)));
    }
    return text;
  };
}

}  // namespace quorvane::headless
