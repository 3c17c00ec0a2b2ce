// `bench`: the terminal throughput benchmark. Drains five synthetic payloads
// through a tab's output store and the terminal core's processor, inside the
// client process, and prints the best time, throughput and allocations.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <variant>

namespace quorvane::term_bench {

struct BenchSettings {
  std::uint64_t mb = 64;
  std::uint64_t iterations = 3;
  std::uint64_t cols = 200;
  std::uint64_t rows = 50;
};

// Parses the words after the command name. Returns the settings, or the exit
// code to end with (0 after the usage on request, 2 after a usage error);
// messages and usage go to `err`.
std::variant<BenchSettings, int> parse_bench_args(std::span<const std::string> words, std::ostream& err);

// Runs the benchmark and prints its table to `out`; returns 0.
int run_bench(const BenchSettings& settings, std::ostream& out);

// The command: words after the command name; output on standard output,
// usage and usage errors on standard error. Returns the exit code.
int cmd_bench(std::span<const std::string> words);

}  // namespace quorvane::term_bench
