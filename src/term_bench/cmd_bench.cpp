/*
 * Runs a throughput benchmark over five synthetic payloads and prints the results as a table.
 * parse_bench_args turns the words into BenchSettings, and run_bench then builds each case's
 * payload once. Each iteration uses a fresh SharedTerminal and PtyRing and feeds the payload
 * through both in fixed chunks. It records the best wall time and the allocations of the first
 * run. cmd_bench joins the two, choosing the output streams and mapping out-of-memory to exit code
 * 1.
 */
#include "term_bench/cmd_bench.h"

#include <chrono>
#include <iostream>
#include <limits>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib/counting_allocator.h"
#include "pty_ring/pty_ring.h"
#include "term/processor.h"
#include "term/shared_terminal.h"
#include "term_bench/payloads.h"

namespace quorvane::term_bench {

namespace {

constexpr char kUsage[] =
    "usage: quorvane-headless bench [--mb N] [--iterations N] [--cols N] [--rows N]\n"
    "  Drains payloads shaped after the vtebench terminal benchmark suite through the tab output\n"
    "  store and the terminal parser, and reports throughput and allocations per case.\n"
    "  Measures reading and parsing only, not painting or typing latency (use a latency tool for that).\n"
    "  Payload shapes: credit to the vtebench authors and the authors of the terminal core it was built for.\n";
constexpr char kMbError[] = "bench: --mb expects a number >= 1\n";
constexpr char kIterationsError[] = "bench: --iterations expects a number >= 1\n";
constexpr char kColsError[] = "bench: --cols expects a number >= 2\n";
constexpr char kRowsError[] = "bench: --rows expects a number >= 1\n";
constexpr char kColsBoundError[] = "bench: --cols expects a number <= 65535\n";
constexpr char kRowsBoundError[] = "bench: --rows expects a number <= 65535\n";
constexpr char kMbBoundError[] = "bench: --mb expects a number <= 1048576\n";
constexpr char kNoMemory[] = "bench: not enough memory for {} MiB per case\n";
constexpr char kUnexpected[] = "bench: unexpected argument: {}\n";

// Each slice of the payload is pushed to the ring and parsed while the terminal lock is held once.
constexpr std::size_t kChunk = 4096;
// The ring store gets 4 MiB (4 × 1048576 bytes) of capacity in every run.
constexpr std::uint64_t kStoreCapacity = 4194304;
constexpr int kScrollback = 10000;
// This is the same bound as the terminal's kMaxDimension, so --cols and --rows values that pass
// also fit an int in run_bench.
constexpr std::uint64_t kMaxGrid = 65535;
// One case's payload is built whole in memory: 1 TiB is far beyond any
// machine this runs on, yet its byte count fits every size type.
constexpr std::uint64_t kMaxMb = 1048576;

using Builder = Payload (*)(std::size_t);
// A case's builder gets the payload size in bytes and returns the bytes to feed.
struct Case {
  const char* name;
  Builder build;
};
constexpr Case kCases[] = {
    {"scrolling", bench_payload_scrolling},
    {"sgr_dense", bench_payload_sgr_dense},
    {"unicode", bench_payload_unicode},
    {"cursor_motion", bench_payload_cursor_motion},
    {"paste_random", bench_payload_paste_random},
};

// An unsigned decimal that fits 64 bits, with at most one leading '+'.
std::optional<std::uint64_t> whole_number(std::string_view s) {
  // Only one '+' is stripped, so "+" alone and "++5" are both rejected.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Rejects a digit when v * 10 + d would pass the 64-bit maximum. For the final digit of
    // "18446744073709551616", v is 1844674407370955161 and (max - 6) / 10 is 1844674407370955160,
    // so the input is refused; a final digit of 5 passes and gives exactly the maximum.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

// Each flag takes the next word as its value, and a repeated flag overwrites the earlier one. A
// help flag returns 0 at once, even after valid flags. An unknown word, a missing value or a value
// under the minimum ends with 2; for example "--cols 1" prints kColsError.
std::variant<BenchSettings, int> parse_bench_args(std::span<const std::string> words, std::ostream& err) {
  BenchSettings s;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    std::uint64_t* target = nullptr;
    std::uint64_t min = 1;
    const char* message = nullptr;
    if (w == "--mb") {
      target = &s.mb;
      message = kMbError;
    } else if (w == "--iterations") {
      target = &s.iterations;
      message = kIterationsError;
    } else if (w == "--cols") {
      target = &s.cols;
      min = 2;
      message = kColsError;
    } else if (w == "--rows") {
      target = &s.rows;
      message = kRowsError;
    } else if (w == "-h" || w == "--help") {
      err << kUsage;
      return 0;
    } else {
      err << fmt::format(kUnexpected, w);
      return 2;
    }
    std::optional<std::uint64_t> v;
    // Pre-incrementing i consumes the value, so the loop does not read it again as a flag.
    if (i + 1 < words.size()) v = whole_number(words[++i]);
    if (!v || *v < min) {
      err << message;
      return 2;
    }
    // Upper bounds are checked only after the minimum, and only for the flag that was just read.
    if (target == &s.mb && *v > kMaxMb) {
      err << kMbBoundError;
      return 2;
    }
    if (target == &s.cols && *v > kMaxGrid) {
      err << kColsBoundError;
      return 2;
    }
    if (target == &s.rows && *v > kMaxGrid) {
      err << kRowsBoundError;
      return 2;
    }
    *target = *v;
  }
  return s;
}

int run_bench(const BenchSettings& settings, std::ostream& out) {
  using Clock = std::chrono::steady_clock;
  // MiB are converted to bytes: 64 gives 67108864. Because kMaxMb is 2^20, the shift reaches at
  // most 2^40.
  const std::size_t size = static_cast<std::size_t>(settings.mb) << 20;
  const int cols = static_cast<int>(settings.cols);
  const int rows = static_cast<int>(settings.rows);

  out << fmt::format(
      "\u23f1 quorvane bench \u00b7 {} MiB/case \u00b7 {} iter \u00b7 grid {}\u00d7{}\n"
      "(PTY-read + parse + ring throughput + allocations; not paint/latency)\n\n",
      settings.mb, settings.iterations, settings.cols, settings.rows);
  out << fmt::format("{:<16} {:>10} {:>12} {:>12} {:>12}\n", "case", "best (ms)", "throughput", "allocs",
                     "alloc/MiB");
  out.flush();

  std::vector<double> throughputs;
  for (const Case& c : kCases) {
    // The payload is built before any timing and is shared by every iteration of the case.
    const Payload payload = c.build(size);
    Clock::duration best = Clock::duration::max();
    std::uint64_t allocs = 0;
    for (std::uint64_t run = 0; run < settings.iterations; ++run) {
      // The terminal and ring are made before the allocation count and clock are read, so their
      // set-up is neither timed nor counted. The Processor, made after both, is counted and timed.
      term::SharedTerminal terminal(cols, rows, nullptr, kScrollback);
      pty_ring::PtyRing ring = pty_ring::pty_ring_new(kStoreCapacity);
      const std::uint64_t before = lib::alloc_count();
      const Clock::time_point start = Clock::now();
      std::optional<term::Processor> processor(std::in_place);
      for (std::size_t off = 0; off < payload.size(); off += kChunk) {
        const std::size_t n = std::min(kChunk, payload.size() - off);
        const std::span<const std::uint8_t> chunk(payload.data() + off, n);
        pty_ring::pty_ring_push(ring, chunk);
        // The lock is held until the end of this chunk's loop body.
        auto locked = terminal.lock();
        std::size_t done = 0;
        while (done < n) done += processor->advance(*locked, chunk.subspan(done));
      }
      // The run ends when the store has compressed everything it sealed.
      pty_ring::pty_ring_drain(ring);
      const Clock::time_point end = Clock::now();
      // The duration is clamped to zero when the end time is not after the start.
      const Clock::duration took = end > start ? end - start : Clock::duration::zero();
      processor.reset();
      // Only the first run's allocation delta is reported, and it includes the Processor being
      // destroyed just above.
      if (run == 0) allocs = lib::alloc_count() - before;
      if (took < best) best = took;
    }
    const double mib = static_cast<double>(payload.size()) * (1.0 / 1048576.0);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(best);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(best - secs);
    // Whole seconds and the nanosecond remainder are added as doubles. A best of 1.25 s gives 1 +
    // 250000000 / 1e9 = 1.25, and 64 MiB in 0.5 s gives 128 MiB/s.
    const double best_s = static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
    const double throughput = mib / best_s;
    throughputs.push_back(throughput);
    // The alloc/MiB column divides the first run's allocations by the payload size in MiB.
    out << fmt::format("{:<16} {:>10.1f} {:>7.0f} MiB/s {:>12} {:>12.0f}\n", c.name, best_s * 1000.0, throughput,
                       allocs, static_cast<double>(allocs) / mib);
    out.flush();
  }
  double sum = 0;
  for (double t : throughputs) sum += t;
  // The mean is taken over the cases' throughputs. The final count covers the whole process, not
  // just the benchmark.
  out << fmt::format("\nmean: {:.0f} MiB/s \u00b7 process allocations so far: {}\n",
                     sum / static_cast<double>(throughputs.size()), lib::alloc_count());
  return 0;
}

int cmd_bench(std::span<const std::string> words) {
  std::variant<BenchSettings, int> parsed = parse_bench_args(words, std::cerr);
  // An int result is the exit code: 0 after help, 2 after a usage error.
  if (const int* code = std::get_if<int>(&parsed)) return *code;
  const BenchSettings& settings = std::get<BenchSettings>(parsed);
  try {
    return run_bench(settings, std::cout);
  } catch (const std::bad_alloc&) {
    // Flushing stdout before the error makes the rows already printed appear ahead of the
    // out-of-memory message.
    std::cout.flush();
    std::cerr << fmt::format(kNoMemory, settings.mb);
    return 1;
  }
}

}  // namespace quorvane::term_bench
