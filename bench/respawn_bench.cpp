// Respawning a tab in place holds the main loop, so every tab's input waits
// for it. A tab with 10,000 history lines plus a 50-row screen at 200
// columns (plain, and with a colour change every few cells) is respawned
// through the real spawn (/bin/sh on a new pseudo-terminal, no isolation) while
// it is the tab in front, so its rows are handed over to the new terminal.
// The text export (what the hand-over did before it took the rows over
// directly) is timed in the same run as the reference. Goal: a respawn under
// 50 ms of main-loop time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "headless/request_step.h"
#include "headless/respawn_tab.h"
#include "headless/tab_spawn.h"
#include "term/processor.h"
#include "term_export/export_text.h"

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;

constexpr int kCols = 200;
constexpr int kRows = 50;
constexpr int kLines = 10000 + kRows;
constexpr int kIter = 8;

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

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void fill(headless::Tab& tab, const std::string& output) {
  auto locked = tab.terminal->lock();
  term::Processor p;
  p.advance(*locked, output);
}

void run(const char* name, const std::string& output, headless::RequestStepContext& ctx) {
  std::vector<headless::Tab> tabs;
  auto in = headless::new_tab_inputs("bench", ctx);
  in.cols = kCols;
  in.rows = kRows;
  auto first = headless::start_tab(std::move(in), ctx);
  if (!first) {
    std::fprintf(stderr, "spawn failed\n");
    return;
  }
  tabs.push_back(std::move(*first));
  std::vector<double> respawns, exports;
  std::size_t bytes = 0;
  for (int i = 0; i < kIter; ++i) {
    // Each round starts from a full terminal (the respawned one holds the
    // same rows again, handed over).
    if (i == 0) fill(tabs[0], output);
    auto t0 = Clock::now();
    bytes = term_export::export_text(tabs[0].terminal, std::nullopt).text.size();
    exports.push_back(ms_since(t0));
    const headless::RespawnSettings s = headless::current_settings(tabs[0]);
    t0 = Clock::now();
    if (!headless::respawn_tab(tabs, 0, 0, s, s, ctx)) std::fprintf(stderr, "respawn failed\n");
    respawns.push_back(ms_since(t0));
  }
  std::printf("%-9s text %5.2f MiB  export best %6.2f / median %6.2f ms  respawn best %6.2f / median %6.2f ms"
              " (%d runs; goal < 50 ms)\n",
              name, static_cast<double>(bytes) / (1024.0 * 1024.0), *std::min_element(exports.begin(), exports.end()),
              median(exports), *std::min_element(respawns.begin(), respawns.end()), median(respawns), kIter);
  (void)tabs[0].event_loop.shutdown();
}

}  // namespace

int main() {
  headless::UnavailableIsolation isolation([](headless::LogLevel, std::string_view, const std::string&) {});
  headless::SpawnContext spawn;
  spawn.isolation = &isolation;
  spawn.log = [](headless::LogLevel, std::string_view, const std::string&) {};
  spawn.shell_exists = [](const std::string& path) { return path == "/bin/sh"; };
  headless::RequestStepContext ctx;
  ctx.spawn = &spawn;
  ctx.log = spawn.log;
  ctx.default_cols = kCols;
  ctx.default_rows = kRows;
  run("plain", plain_output(), ctx);
  run("coloured", coloured_output(), ctx);
  return 0;
}
