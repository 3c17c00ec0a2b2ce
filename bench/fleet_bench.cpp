// Fleet figures: fold_tasks over a 50,000-note board against reading that
// board alone (same run; goal: the fold under 50 ms), and the lease routes
// over the real store and its durable claims.json: POST /claims grants per
// second with their p99, and the GET /claims answer with 1,000 live leases
// (goal: p50 under 2 ms). The routes run in process, without the HTTP front.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/writers.h"
#include "api_routes/route_claims.h"
#include "fleet/board.h"
#include "fleet/leases.h"
#include "fleet/tasks.h"
#include "lib/unix_time.h"
#include "model/json_record.h"
#include "model/lease.h"

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

model::Note market_note(int i) {
  model::Note n;
  n.ts = 1765400000 + static_cast<std::uint64_t>(i);
  n.id = "box-1-" + std::to_string(i) + "-00000000deadbeef";
  n.task = "t" + std::to_string(i / 10);
  n.from = "agent-" + std::to_string(i % 37);
  n.msg = "work item " + std::to_string(i / 10);
  switch (i % 10) {
    case 0: n.kind = model::NoteKind::kAnnounce; break;
    case 8: n.kind = model::NoteKind::kAward; n.to = n.from; break;
    case 9: n.kind = (i / 10) % 3 ? model::NoteKind::kDone : model::NoteKind::kBid; n.cost = i % 5; break;
    default: n.kind = model::NoteKind::kBid; n.cost = i % 11; break;
  }
  return n;
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("qv-fleet-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  fleet::set_blackboard_path_override(dir / "blackboard.jsonl");
  {
    std::string text;
    for (int i = 0; i < 50000; ++i) text += fleet::note_to_line(market_note(i));
    std::ofstream(dir / "blackboard.jsonl", std::ios::binary) << text;
  }
  std::vector<double> read_ms, fold_ms;
  std::size_t sink = 0;
  for (int r = 0; r < 7; ++r) {
    auto t0 = Clock::now();
    const auto notes = fleet::read_board();
    read_ms.push_back(ms_since(t0));
    t0 = Clock::now();
    sink += fleet::fold_tasks(notes).size();
    fold_ms.push_back(ms_since(t0));
  }
  std::printf("board of 50000 notes: read_board p50 %.2f ms; fold_tasks p50 %.2f ms, best %.2f ms (goal < 50 ms)\n",
              pct(read_ms, 0.5), pct(fold_ms, 0.5), pct(fold_ms, 0.0));

  fleet::LeaseStore store({}, [&] { return dir / "claims.json"; });
  std::vector<double> grant_ms;
  const auto g0 = Clock::now();
  for (int i = 0; i < 1000; ++i) {
    api::ResponseWriter w;
    const std::string body = "{\"key\":\"task:" + std::to_string(i) + "\",\"holder\":\"h\",\"ttl_ms\":3600000}";
    const auto t0 = Clock::now();
    api_routes::route_post_claims(w, store, body);
    grant_ms.push_back(ms_since(t0));
    sink += w.bytes().size();
  }
  const double total_s = ms_since(g0) / 1000.0;
  std::printf("POST /claims with the durable write: %.0f grants/s, p50 %.2f ms, p99 %.2f ms\n", 1000 / total_s,
              pct(grant_ms, 0.5), pct(grant_ms, 0.99));

  std::vector<double> list_ms;
  for (int i = 0; i < 200; ++i) {
    const auto t0 = Clock::now();
    const std::string body = model::write_json(model::claims_to_json_array(store.list_live(lib::unix_millis_now())));
    list_ms.push_back(ms_since(t0));
    sink += body.size();
  }
  std::printf("GET /claims with 1000 live leases: p50 %.3f ms, p99 %.3f ms (goal p50 < 2 ms)\n", pct(list_ms, 0.5),
              pct(list_ms, 0.99));
  std::printf("(%zu)\n", sink % 2);
  std::filesystem::remove_all(dir);
  return 0;
}
