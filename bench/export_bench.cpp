// Text export of a full tab terminal: 10,000 history rows plus a 50-row
// screen at 200 columns, written as the final save does (no line limit), as
// the output saver does (2000 lines) and as the snapshot preview does (200
// lines); plus the 2000-row screen render of a watched tab. Three contents:
// plain text, lines where the colour changes every few cells (a worst case
// for the SGR writer), and lines whose every cell has its own RGB colour.
// The row copies show how long each of these holds the terminal's lock:
// only the copy is made under it, the text after it.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "term/processor.h"
#include "term/rows_copy.h"
#include "term/shared_terminal.h"
#include "term_export/export_text.h"
#include "term_export/screen_render.h"

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;

constexpr int kCols = 200;
constexpr int kRows = 50;
constexpr int kLines = 10000 + kRows;

std::string plain_output() {
  std::string s;
  for (int i = 0; i < kLines; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    while (line.size() < static_cast<std::size_t>(kCols) - 1) line += "lorem ipsum dolor sit amet ";
    line.resize(kCols - 1);
    s += line;
    s += "\r\n";
  }
  return s;
}

std::string coloured_output() {
  static const char* const kSgr[] = {"\x1b[31m", "\x1b[1;32m", "\x1b[38;5;208m", "\x1b[48;2;10;20;30m",
                                     "\x1b[0m",  "\x1b[4;35m", "\x1b[7m",        "\x1b[22;39m"};
  std::string s;
  for (int i = 0; i < kLines; ++i) {
    for (int c = 0; c < kCols - 1; c += 5) {
      s += kSgr[(i + c / 5) % 8];
      s += "abcde";
    }
    s += "\x1b[0m\r\n";
  }
  return s;
}

// Every cell its own 24-bit foreground (the costliest common case: an SGR
// sequence before every character).
std::string every_cell_rgb_output() {
  std::string s;
  for (int i = 0; i < kLines; ++i) {
    for (int c = 0; c < kCols - 1; ++c) {
      s += "\x1b[38;2;" + std::to_string((i + c) % 256) + ";" + std::to_string((i * 7 + c * 3) % 256) + ";" +
           std::to_string(c * 11 % 256) + "m";
      s += static_cast<char>('a' + c % 26);
    }
    s += "\x1b[0m\r\n";
  }
  return s;
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void run(const char* name, const std::string& output) {
  term::SharedTerminal terminal(kCols, kRows, nullptr, term::kDefaultScrollback);
  {
    auto locked = terminal.lock();
    term::Processor p;
    p.advance(*locked, output);
  }
  const int history = terminal.with([](term::Terminal& t) { return t.history_size(); });

  struct Case {
    const char* label;
    std::optional<std::size_t> limit;
  };
  const Case cases[] = {{"export, no limit", std::nullopt}, {"export, 2000 lines", 2000}, {"export, 200 lines", 200}};
  for (const Case& c : cases) {
    constexpr int kIter = 10;
    double best = 1e9;
    std::size_t bytes = 0;
    for (int i = 0; i < kIter; ++i) {
      const auto t0 = Clock::now();
      const term_export::ExportedText e = term_export::export_text(terminal, c.limit);
      best = std::min(best, ms_since(t0));
      bytes = e.text.size();
    }
    std::printf("%-8s %-20s history %5d rows  %9zu bytes  best of 10: %8.2f ms\n", name, c.label, history, bytes,
                best);
  }
  double best = 1e9;
  std::size_t bytes = 0;
  for (int i = 0; i < 10; ++i) {
    const auto t0 = Clock::now();
    const term_export::ScreenRender r = term_export::render_screen(terminal, term_export::kScreenRenderRows);
    best = std::min(best, ms_since(t0));
    bytes = r.text.size();
  }
  std::printf("%-8s %-20s history %5d rows  %9zu bytes  best of 10: %8.2f ms\n", name, "screen render, 2000", history,
              bytes, best);

  const std::size_t copies[] = {200, 2000, 20000};
  for (std::size_t limit : copies) {
    double copy_best = 1e9;
    int rows = 0;
    for (int i = 0; i < 10; ++i) {
      const auto t0 = Clock::now();
      const term::RowsCopy copy = terminal.with([&](term::Terminal& t) { return term::copy_rows(t, limit); });
      copy_best = std::min(copy_best, ms_since(t0));
      rows = copy.total_rows();
    }
    char label[32];
    std::snprintf(label, sizeof label, "lock: copy %zu", limit);
    std::printf("%-8s %-20s history %5d rows  %9d rows   best of 10: %8.2f ms\n", name, label, history, rows,
                copy_best);
  }
}

}  // namespace

int main() {
  run("plain", plain_output());
  run("colour", coloured_output());
  run("rgb", every_cell_rgb_output());
  return 0;
}
