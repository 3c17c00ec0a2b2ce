// Transcript reading: a generated 20 MiB transcript heavy in tool blocks read
// with read_transcript_messages, and the same lines read with
// read_transcript_line alone (the floor: the strict line parse). Goals: at
// least 100 MiB/s, and at most 1.5 times the line-reading time.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent_probe/transcript_messages.h"
#include "model/transcript.h"

namespace {

namespace fs = std::filesystem;
using quorvane::agent_probe::for_each_transcript_line;
using quorvane::agent_probe::read_transcript_messages;

// The writing loop stops on the first line that reaches the target, so the file ends slightly
// larger.
constexpr std::size_t kTargetBytes = 20u * 1024 * 1024;
// Each reader is timed five times and the fastest time is kept.
constexpr int kRounds = 5;

// An assistant record holding a thinking, a text and a tool_use block with nested input.
std::string tool_use_line(int i) {
  return R"({"type":"assistant","timestamp":"2025-06-01T12:00:00.000Z","uuid":"u-)" + std::to_string(i) +
         R"(","message":{"role":"assistant","model":"m","content":[{"type":"thinking","thinking":"Need to look at the file first, then run the tests."},{"type":"text","text":"Running the command now."},{"type":"tool_use","id":"toolu_)" +
         std::to_string(i) +
         R"(","name":"Bash","input":{"timeout":120000,"description":"run tests","command":"cd /srv/app && make test 2>&1 | tail -n 50","env":{"Z":"1","A":"2"}}}]}})";
}

std::string tool_result_line(int i) {
  // A 600-byte body with 'n' at every 80th byte: seven of them, at offsets 79 to 559.
  std::string out(600, 'o');
  for (std::size_t k = 79; k < out.size(); k += 80) out[k] = 'n';
  return R"({"type":"user","timestamp":"2025-06-01T12:00:01.000Z","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_)" +
         std::to_string(i) + R"(","is_error":false,"content":[{"type":"text","text":")" + out +
         R"("},{"type":"text","text":"exit 0"}]}]}})";
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "qv-transcript-bench-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so it needs the writable buffer of `tmpl`.
  const fs::path dir = ::mkdtemp(tmpl.data());
  const fs::path file = dir / "session.jsonl";
  std::size_t bytes = 0;
  std::size_t lines = 0;
  {
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; bytes < kTargetBytes; ++i) {
      std::string l = (i % 2 == 0 ? tool_use_line(i) : tool_result_line(i)) + "\n";
      // Every 50th iteration appends a system record. `lines` still rises once per iteration, so
      // it counts iterations rather than file lines.
      if (i % 50 == 0) l += R"({"type":"system","content":"hook ran"})" "\n";
      bytes += l.size();
      out << l;
      ++lines;
    }
  }

  // Best times start far above any real run, so the first round always replaces them.
  double best_messages = 1e9;
  double best_lines = 1e9;
  std::size_t messages = 0;
  std::size_t parsed = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    messages = read_transcript_messages(file, 0).size();
    best_messages = std::min(best_messages, seconds_since(t0));

    t0 = std::chrono::steady_clock::now();
    parsed = 0;
    // The floor case: every line goes through the strict parse alone. `parsed` counts the lines
    // that parse.
    for_each_transcript_line(file, [&](std::string_view line) {
      if (quorvane::model::read_transcript_line(line).ok()) ++parsed;
    });
    best_lines = std::min(best_lines, seconds_since(t0));
  }
  std::error_code ec;
  // The error_code overload keeps a cleanup failure from throwing.
  fs::remove_all(dir, ec);

  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  // A ratio above 1 shows what read_transcript_messages costs beyond the bare line parse.
  const double ratio = best_messages / best_lines;
  std::printf("transcript: %.1f MiB, %zu lines, %zu messages, %zu lines parsed\n", mib, lines, messages, parsed);
  std::printf("read_transcript_messages: %.3f s (%.0f MiB/s)\n", best_messages, mib / best_messages);
  std::printf("read_transcript_line alone: %.3f s (%.0f MiB/s)\n", best_lines, mib / best_lines);
  std::printf("ratio: %.2f (goal <= 1.50); throughput goal >= 100 MiB/s\n", ratio);
  // Both goals must hold. Reading 20 MiB in 0.15 s is about 133 MiB/s. A miss returns 1, so a
  // script can fail on it.
  const bool ok = ratio <= 1.5 && mib / best_messages >= 100.0;
  std::printf("%s\n", ok ? "goals met" : "goals NOT met");
  return ok ? 0 : 1;
}
