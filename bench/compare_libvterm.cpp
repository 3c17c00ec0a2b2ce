// The five `bench` payloads through libvterm (the packaged 0.1.4) and through
// our terminal core, in one run, at the same grid size and chunking (4 KiB
// writes, no output store on either side); prints MiB/s and the ratio per
// case. Benchmark only: built when libvterm-dev is installed, never linked
// into the product.
// Usage: compare_libvterm [MiB per case, default 16] [cols, default 200] [rows, default 50]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>

extern "C" {
#include <vterm.h>
}

#include "term/processor.h"
#include "term/terminal.h"
#include "term_bench/payloads.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace tb = quorvane::term_bench;
constexpr std::size_t kChunk = 4096;
constexpr int kRuns = 2;
// One untimed pass first on each side: a first pass pays the page faults of
// memory both libraries touch for the first time (here about 11 us each
// under a hypervisor), which is not the parser's speed.
constexpr int kWarmUps = 1;

double mib(const tb::Payload& p) { return static_cast<double>(p.size()) / 1048576.0; }

double run_libvterm(const tb::Payload& p, int cols, int rows) {
  double best = 1e30;
  for (int run = -kWarmUps; run < kRuns; ++run) {
    VTerm* vt = vterm_new(rows, cols);
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
    const auto t0 = Clock::now();
    for (std::size_t off = 0; off < p.size(); off += kChunk) {
      const std::size_t n = std::min(kChunk, p.size() - off);
      vterm_input_write(vt, reinterpret_cast<const char*>(p.data() + off), n);
    }
    vterm_screen_flush_damage(screen);
    if (run >= 0) best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    vterm_free(vt);
  }
  return mib(p) / best;
}

double run_ours(const tb::Payload& p, int cols, int rows) {
  double best = 1e30;
  for (int run = -kWarmUps; run < kRuns; ++run) {
    quorvane::term::Terminal t(cols, rows);
    const auto t0 = Clock::now();
    quorvane::term::Processor proc;
    for (std::size_t off = 0; off < p.size(); off += kChunk) {
      const std::size_t n = std::min(kChunk, p.size() - off);
      proc.advance(t, std::span<const std::uint8_t>(p.data() + off, n));
    }
    if (run >= 0) best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return mib(p) / best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
  const int cols = argc > 2 ? std::atoi(argv[2]) : 200;
  const int rows = argc > 3 ? std::atoi(argv[3]) : 50;
  const std::size_t size = (mb == 0 ? 16 : mb) << 20;
  struct Case {
    const char* name;
    tb::Payload (*build)(std::size_t);
  } cases[] = {
      {"scrolling", tb::bench_payload_scrolling},       {"sgr_dense", tb::bench_payload_sgr_dense},
      {"unicode", tb::bench_payload_unicode},           {"cursor_motion", tb::bench_payload_cursor_motion},
      {"paste_random", tb::bench_payload_paste_random},
  };
  std::printf("compare_libvterm \xc2\xb7 %zu MiB/case \xc2\xb7 grid %d\xc3\x97%d \xc2\xb7 best of %d after %d warm-up\n\n",
              size >> 20, cols, rows, kRuns, kWarmUps);
  std::printf("%-16s %16s %16s %8s\n", "case", "libvterm MiB/s", "ours MiB/s", "ratio");
  for (const Case& c : cases) {
    const tb::Payload p = c.build(size);
    const double theirs = run_libvterm(p, cols, rows);
    const double ours = run_ours(p, cols, rows);
    std::printf("%-16s %16.1f %16.1f %7.1fx\n", c.name, theirs, ours, ours / theirs);
    std::fflush(stdout);
  }
  return 0;
}
