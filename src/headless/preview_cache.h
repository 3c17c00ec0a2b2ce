// The snapshot step's cache of a tab's rendered texts: the 200-line preview
// (always) and the 2000-row screen (only while the tab has viewers), rebuilt
// only when the tab's output grew or viewers appeared, so unchanged tabs
// share their texts with the previous snapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "headless/tab.h"

namespace quorvane::headless {

inline constexpr std::size_t kPreviewLines = 200;
inline constexpr std::size_t kScreenRows = 2000;

using TextPosition = std::pair<std::uint32_t, std::uint32_t>;

struct PreviewCache {
  daemon_state::SharedText preview;
  std::optional<TextPosition> preview_cursor;  // line, column
  std::uint32_t preview_crc = 0;
  daemon_state::SharedText screen;
  std::optional<TextPosition> screen_cursor;  // row, column
  std::uint32_t screen_crc = 0;
  // The cursor on the terminal grid: screen row and column, from 0.
  std::optional<TextPosition> grid_cursor;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::uint64_t output_len = 0;  // the output store's total length when made
  std::uint64_t feed_generation = 0;  // the terminal's feed generation when made
};

// Brings the tab's cache up to date for `output_len` (the store's total
// length) and `viewers`, rebuilding it when there is none, when the output
// length changed, when viewers appeared while the screen was not rendered, or
// when the terminal took output after the cache was made; otherwise drops the
// screen once nobody watches. Returns the cache. The terminal's lock is held
// only to copy rows, never while text is written.
const PreviewCache& refresh_preview_cache(Tab& tab, std::uint64_t output_len, std::uint64_t viewers);

}  // namespace quorvane::headless
