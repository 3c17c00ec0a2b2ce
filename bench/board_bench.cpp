// Blackboard store figures: read_board of a 50,000-entry board against the
// JSON engine reading the same lines alone (same run), and merge_notes of a
// 5,000-entry batch of new ids into that board. Goals: the read within 1.5x
// of the reference and under 100 ms; the merge under 200 ms (gossip and
// POST /blackboard answer inside a 3 s client limit).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fleet/board.h"
#include "model/json_record.h"
#include "model/note.h"

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 50000;
constexpr int kBatch = 5000;
constexpr int kRuns = 7;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

model::Note entry(int i) {
  model::Note n;
  n.ts = 1765400000 + static_cast<std::uint64_t>(i);
  n.from = "agent-" + std::to_string(i % 40);
  n.msg = "progress report number " + std::to_string(i) + " with a few more words of text";
  if (i % 10 != 0) {  // every tenth line is an old one without an id
    n.id = "box-1a2b3c4d-" + std::to_string(i) + "-00000000deadbeef";
    n.origin = "box-1a2b3c4d";
  }
  switch (i % 5) {
    case 1: n.kind = model::NoteKind::kAnnounce; n.task = "t" + std::to_string(i / 5); break;
    case 2: n.kind = model::NoteKind::kBid; n.task = "t" + std::to_string(i / 5); n.cost = i % 7; break;
    default: n.topic = "build"; break;
  }
  return n;
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("qv-board-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto board = dir / "blackboard.jsonl";
  fleet::set_blackboard_path_override(board);

  std::string text;
  std::vector<std::string> lines;
  for (int i = 0; i < kEntries; ++i) {
    lines.push_back(model::note_to_json(entry(i)));
    text += lines.back();
    text += '\n';
  }
  std::ofstream(board, std::ios::binary) << text;

  std::vector<double> reference, read;
  std::size_t sink = 0;
  for (int r = 0; r < kRuns; ++r) {
    // The reference: the JSON engine reading every line into a kept list of
    // notes (no file, no line split, no UTF-8 check, no legacy ids).
    auto t0 = Clock::now();
    std::vector<model::Note> kept;
    kept.reserve(lines.size());
    for (const auto& line : lines) {
      auto n = model::read_json<model::Note>(line);
      if (n.ok()) kept.push_back(std::move(n).value());
    }
    reference.push_back(ms_since(t0));
    sink += kept.size();
    kept = {};
    t0 = Clock::now();
    sink += fleet::read_board().size();
    read.push_back(ms_since(t0));
  }

  std::vector<model::Note> batch;
  for (int i = 0; i < kBatch; ++i) {
    model::Note n = entry(kEntries + i);
    n.id = "peer-99887766-" + std::to_string(i) + "-00000000cafef00d";
    batch.push_back(std::move(n));
  }
  std::vector<double> merge;
  for (int r = 0; r < kRuns; ++r) {
    std::ofstream(board, std::ios::binary | std::ios::trunc) << text;
    const auto t0 = Clock::now();
    auto merged = fleet::merge_notes(batch);
    merge.push_back(ms_since(t0));
    if (!merged.ok() || merged.value() != static_cast<std::size_t>(kBatch)) {
      std::fprintf(stderr, "merge failed\n");
      return 1;
    }
  }

  std::printf("board of %d entries (%.1f MiB), %d runs: best / median\n", kEntries, text.size() / 1048576.0, kRuns);
  std::printf("  JSON engine, lines alone : %7.2f / %7.2f ms\n", best(reference), median(reference));
  std::printf("  read_board               : %7.2f / %7.2f ms  (%.2fx of the reference at best; goal <= 1.5x and < 100 ms)\n",
              best(read), median(read), best(read) / best(reference));
  std::printf("  merge_notes of %d       : %7.2f / %7.2f ms  (goal < 200 ms)\n", kBatch, best(merge), median(merge));
  std::printf("(%zu)\n", sink % 2);
  std::filesystem::remove_all(dir);
  return 0;
}
