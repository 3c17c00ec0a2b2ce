// Reference figures for the terminal throughput benchmark on this machine:
// for each `bench` payload, the terminal core alone (no output store), and
// the output store alone (4 KiB pushes), and the raw-deflate sealing bound of the output store (128 KiB blocks at
// level 1, the work every pushed byte eventually costs).
// Usage: bench_term_bounds [MiB per case, default 64] [cols] [rows] [case]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "lib/zlib_util.h"
#include "pty_ring/pty_ring.h"
#include "term/processor.h"
#include "term/terminal.h"
#include "term_bench/payloads.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace tb = quorvane::term_bench;

// Converts a clock duration to seconds as a double.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Best of three runs, each with a fresh Terminal and Processor so no state carries over.
// Throughput comes from the fastest run: 64 MiB in 0.5 s gives 128 MiB/s.
double core_only(const tb::Payload& p, int cols, int rows) {
  double best = 1e30;
  for (int run = 0; run < 3; ++run) {
    quorvane::term::Terminal t(cols, rows);
    quorvane::term::Processor proc;
    const auto t0 = Clock::now();
    for (std::size_t off = 0; off < p.size(); off += 4096) {
      // Input goes in 4 KiB chunks; the last one is shorter when the size isn't a multiple of
      // 4096.
      const std::size_t n = std::min<std::size_t>(4096, p.size() - off);
      proc.advance(t, std::span<const std::uint8_t>(p.data() + off, n));
    }
    best = std::min(best, seconds(Clock::now() - t0));
  }
  return static_cast<double>(p.size()) / 1048576.0 / best;
}

double store_only(const tb::Payload& p) {
  double best = 1e30;
  for (int run = 0; run < 3; ++run) {
    // Each run gets a new 4 MiB ring, so no run inherits another's data.
    quorvane::pty_ring::PtyRing ring = quorvane::pty_ring::pty_ring_new(4194304);
    const auto t0 = Clock::now();
    for (std::size_t off = 0; off < p.size(); off += 4096) {
      const std::size_t n = std::min<std::size_t>(4096, p.size() - off);
      quorvane::pty_ring::pty_ring_push(ring, std::span<const std::uint8_t>(p.data() + off, n));
    }
    // The drain is inside the timed span, so its cost counts toward the store figure.
    quorvane::pty_ring::pty_ring_drain(ring);
    best = std::min(best, seconds(Clock::now() - t0));
  }
  return static_cast<double>(p.size()) / 1048576.0 / best;
}

double seal_bound(const tb::Payload& p) {
  // Deflates 128 KiB blocks at level 1, reusing one output buffer. A partial tail block is
  // skipped.
  constexpr std::size_t kBlock = 131072;
  double best = 1e30;
  std::vector<std::uint8_t> out;
  for (int run = 0; run < 3; ++run) {
    const auto t0 = Clock::now();
    for (std::size_t off = 0; off + kBlock <= p.size(); off += kBlock) {
      (void)quorvane::lib::raw_deflate(quorvane::lib::ByteSpan(p.data() + off, kBlock), 1, out);
    }
    best = std::min(best, seconds(Clock::now() - t0));
  }
  // Only whole blocks count toward the rate: 64 MiB is exactly 512 blocks, while a 100,000-byte
  // payload would count zero.
  return static_cast<double>(p.size() / kBlock * kBlock) / 1048576.0 / best;
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments are positional: MiB per case, cols, rows, case name. Missing ones default to 64, 200
  // and 50.
  const std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const int cols = argc > 2 ? std::atoi(argv[2]) : 200;
  const int rows = argc > 3 ? std::atoi(argv[3]) : 50;
  // A count of 0 falls back to 64, and the shift turns MiB into bytes: 64 becomes 67108864.
  const std::size_t size = (mb == 0 ? 64 : mb) << 20;
  struct Case {
    const char* name;
    tb::Payload (*build)(std::size_t);
  } cases[] = {
      {"scrolling", tb::bench_payload_scrolling},       {"sgr_dense", tb::bench_payload_sgr_dense},
      {"unicode", tb::bench_payload_unicode},           {"cursor_motion", tb::bench_payload_cursor_motion},
      {"paste_random", tb::bench_payload_paste_random},
  };
  std::printf("%-16s %16s %16s %18s\n", "case", "core MiB/s", "store MiB/s", "seal bound MiB/s");
  // An optional fourth argument names the one case to run; a name that matches nothing prints only
  // the header.
  const char* only = argc > 4 ? argv[4] : nullptr;
  for (const Case& c : cases) {
    if (only && std::string_view(only) != c.name) continue;
    const tb::Payload p = c.build(size);
    // All three figures come from the same generated payload.
    std::printf("%-16s %16.0f %16.1f %18.1f\n", c.name, core_only(p, cols, rows), store_only(p), seal_bound(p));
  }
  return 0;
}
