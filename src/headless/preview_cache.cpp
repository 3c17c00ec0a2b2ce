#include "headless/preview_cache.h"

#include <limits>
#include <memory>

#include "lib/zlib_util.h"
#include "term/rows_copy.h"
#include "term_export/export_text.h"
#include "term_export/screen_render.h"

namespace quorvane::headless {
namespace {

const daemon_state::SharedText& empty_text() {
  static const auto* e = new daemon_state::SharedText(daemon_state::make_shared_text(std::string()));
  return *e;
}

std::uint32_t clamp_u32(std::size_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

std::uint16_t clamp_u16(int v) {
  if (v < 0) return 0;
  return v > std::numeric_limits<std::uint16_t>::max() ? std::numeric_limits<std::uint16_t>::max()
                                                       : static_cast<std::uint16_t>(v);
}

bool is_empty(const daemon_state::SharedText& t) { return !t || t->empty(); }

void clear_screen(PreviewCache& c) {
  c.screen = empty_text();
  c.screen_cursor.reset();
  c.screen_crc = 0;
}

static_assert(kScreenRows >= kPreviewLines, "the screen's row copy also serves the preview");

PreviewCache build(Tab& tab, std::uint64_t output_len, bool watched) {
  PreviewCache c;
  c.output_len = output_len;
  clear_screen(c);
  c.preview = empty_text();
  if (!tab.terminal) return c;
  // One short hold of the terminal's lock: the rows both texts need are
  // copied, and written out as text after the lock is released, so the
  // thread that feeds the terminal waits only for the copy.
  const term::RowsCopy rows = tab.terminal->with(
      [&](term::Terminal& t) { return term::copy_rows(t, watched ? kScreenRows : kPreviewLines); });
  c.feed_generation = rows.feed_generation();
  c.cols = clamp_u16(rows.cols());
  c.rows = clamp_u16(rows.screen_rows());
  const term::CursorPos grid = rows.cursor();
  if (grid.row >= 0 && grid.col >= 0) {
    c.grid_cursor = TextPosition{static_cast<std::uint32_t>(grid.row), static_cast<std::uint32_t>(grid.col)};
  }
  term_export::ExportedText preview = term_export::export_text(rows, kPreviewLines);
  if (preview.cursor) c.preview_cursor = TextPosition{clamp_u32(preview.cursor->line), clamp_u32(preview.cursor->column)};
  c.preview_crc = lib::crc32(preview.text);
  c.preview = daemon_state::make_shared_text(std::move(preview.text));
  if (watched) {
    term_export::ScreenRender screen = term_export::render_screen(rows, kScreenRows);
    if (screen.cursor) c.screen_cursor = TextPosition{clamp_u32(screen.cursor->row), clamp_u32(screen.cursor->column)};
    c.screen_crc = lib::crc32(screen.text);
    c.screen = daemon_state::make_shared_text(std::move(screen.text));
  }
  return c;
}

// The output store takes each chunk before the terminal does, so a cache
// made in between holds the new length without the chunk's text. Such a
// cache is made again once the terminal has been fed since.
bool fed_since(Tab& tab, const PreviewCache& cache) {
  if (!tab.terminal) return false;
  return tab.terminal->with([](term::Terminal& t) { return t.feed_generation(); }) != cache.feed_generation;
}

}  // namespace

const PreviewCache& refresh_preview_cache(Tab& tab, std::uint64_t output_len, std::uint64_t viewers) {
  PreviewCache* cache = tab.preview_cache.get();
  const bool rebuild = cache == nullptr || cache->output_len != output_len ||
                       (viewers > 0 && is_empty(cache->screen) && !is_empty(cache->preview)) ||
                       fed_since(tab, *cache);
  if (rebuild) {
    tab.preview_cache = std::make_shared<PreviewCache>(build(tab, output_len, viewers > 0));
    return *tab.preview_cache;
  }
  if (viewers == 0 && !is_empty(cache->screen)) clear_screen(*cache);
  return *cache;
}

}  // namespace quorvane::headless
