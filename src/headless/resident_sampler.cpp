/*
 * Samples the resident memory of each tab's process tree and hands the figures to the tabs and to
 * the published tab list. resident_asks turns tabs into asks, sample_due_trees picks the trees
 * that are due, samples them and refreshes a record, and apply_resident_figures and
 * show_resident_figures put figures back only where the program they were taken below still runs.
 * ResidentSampler::Shared is shared by the caller and the sampling thread: asks and arrived
 * figures sit under `mu`, a flag can be read without the lock, and the record belongs to the
 * sampling side alone. ask either queues the newest asks and wakes the thread, or samples on the
 * caller when no thread runs; take collects what arrived.
 */
#include "headless/resident_sampler.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "agent_probe/process_tree.h"
#include "headless/log_sink.h"
#include "lib/log.h"

namespace quorvane::headless {
namespace {

// Gives none for a non-positive pid or an unreadable tree, and saturates at the uint64 maximum,
// since any KiB count above max/1024 would overflow when multiplied.
std::optional<std::uint64_t> resident_memory_bytes(pid_t program, const agent_probe::ProcFs& proc) {
  if (program <= 0) return std::nullopt;
  const auto kib = agent_probe::tree_resident_kib(static_cast<std::uint32_t>(program), proc);
  if (!kib) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return *kib > kMax / 1024 ? kMax : *kib * 1024;
}

}  // namespace

ResidentFigures sample_due_trees(const std::vector<ResidentAsk>& asks, Instant now, std::size_t budget,
                                 ResidentFigures& record, const agent_probe::ProcFs& proc) {
  struct Due {
    const ResidentAsk* ask;
    std::optional<Instant> sampled;  // none: never sampled below this program
  };
  std::vector<Due> due;
  ResidentFigures kept;
  for (const ResidentAsk& a : asks) {
    if (!a.tab || a.program <= 0) continue;
    // Extracting moves the tab out of `record`, so a tab not asked about this round never reaches
    // `kept` and is dropped. A tab id asked twice finds nothing the second time and counts as
    // never sampled.
    auto node = record.extract(*a.tab);
    if (node.empty()) {
      due.push_back(Due{&a, std::nullopt});
      continue;
    }
    const ResidentFigure& f = node.mapped();
    const bool same = f.program == a.program;
    // A clock that went back counts as due.
    if (!same || now < f.at || now - f.at >= kResidentSampleAge) {
      // A sample of another program carries no time, so it sorts with the never-sampled trees.
      due.push_back(Due{&a, same ? std::optional<Instant>(f.at) : std::nullopt});
    }
    // The old figure stays even when due, so the record keeps it if the budget later cuts this
    // tree.
    kept.insert(std::move(node));
  }
  // With budget 2 and due trees A (never sampled), B (sampled at 5 s) and C (sampled at 3 s), the
  // sort gives A, C, B and keeps A and C; the stable sort keeps ask order among ties.
  if (due.size() > budget) {
    std::stable_sort(due.begin(), due.end(), [](const Due& x, const Due& y) {
      if (!x.sampled || !y.sampled) return !x.sampled && y.sampled;
      return *x.sampled < *y.sampled;
    });
    due.resize(budget);
  }
  ResidentFigures taken;
  for (const Due& d : due) {
    // A tree that could not be read is recorded too, with no bytes and stamped now, so it is not
    // tried again until it is due.
    const ResidentFigure f{d.ask->program, resident_memory_bytes(d.ask->program, proc), now};
    kept.insert_or_assign(*d.ask->tab, f);
    taken.insert_or_assign(*d.ask->tab, f);
  }
  record = std::move(kept);
  return taken;
}

std::vector<ResidentAsk> resident_asks(const std::vector<Tab>& tabs) {
  std::vector<ResidentAsk> out;
  out.reserve(tabs.size());
  for (const Tab& tab : tabs) {
    if (tab.id && tab.child_pid > 0) out.push_back(ResidentAsk{tab.id, tab.child_pid});
  }
  return out;
}

void apply_resident_figures(std::vector<Tab>& tabs, const ResidentFigures& figures) {
  if (figures.empty()) return;
  for (Tab& tab : tabs) {
    if (!tab.id) continue;
    const auto it = figures.find(*tab.id);
    // A figure of another program is skipped, so a respawned tab never shows its predecessor's
    // memory.
    if (it == figures.end() || it->second.program != tab.child_pid) continue;
    tab.resident_bytes = it->second.bytes;
    tab.resident_of = it->second.program;
    tab.resident_at = it->second.at;
  }
}

void show_resident_figures(daemon_state::SharedState& shared, const ResidentFigures& figures) {
  if (figures.empty()) return;
  shared.data().with([&](daemon_state::SharedStateData& d) {
    bool changed = false;
    for (daemon_state::TabSnapshot& s : d.snapshots) {
      if (!s.id) continue;
      const auto it = figures.find(*s.id);
      // Unchanged figures are skipped so that the cached body is dropped only on a real change.
      if (it == figures.end() || it->second.program <= 0 ||
          s.pid != static_cast<std::uint32_t>(it->second.program) || s.resident_memory_bytes == it->second.bytes) {
        continue;
      }
      s.resident_memory_bytes = it->second.bytes;
      changed = true;
    }
    // Without the cached body, the next reader rebuilds the tab list with the new figures.
    if (changed) d.cached_tabs_body.reset();
  });
}

struct ResidentSampler::Shared {
  const agent_probe::ProcFs* proc = nullptr;
  std::function<Instant()> clock;
  std::function<void(const ResidentFigures&)> on_arrived;
  // Lets figures_waiting and take check for figures without taking `mu`.
  std::atomic<bool> has_figures{false};
  std::mutex mu;
  std::condition_variable asked_cv;
  // Under `mu`.
  std::optional<std::vector<ResidentAsk>> asked;
  ResidentFigures arrived;
  bool closing = false;
  // The sampling side's own: the thread's, or the caller's without it.
  ResidentFigures record;
  std::thread thread;

  Instant now() const { return clock ? clock() : std::chrono::steady_clock::now(); }

  // on_arrived sees the samples before they are published. A later round's figure for a tab
  // overwrites an earlier one not yet taken; an empty `arrived` is swapped rather than copied.
  void round(const std::vector<ResidentAsk>& asks, std::size_t budget) {
    ResidentFigures taken = sample_due_trees(asks, now(), budget, record, *proc);
    if (taken.empty()) return;
    if (on_arrived) on_arrived(taken);
    {
      std::lock_guard<std::mutex> g(mu);
      if (arrived.empty()) {
        arrived.swap(taken);
      } else {
        for (auto& [tab, f] : taken) arrived.insert_or_assign(tab, f);
      }
    }
    // Set only after the figures are in `arrived`, so a take that sees true finds them under the
    // lock.
    has_figures.store(true);
  }

  void run() {
    for (;;) {
      std::vector<ResidentAsk> asks;
      {
        std::unique_lock<std::mutex> g(mu);
        // Closing wins over a pending ask: the thread returns without sampling it.
        asked_cv.wait(g, [&] { return closing || asked.has_value(); });
        if (closing) return;
        asks = std::move(*asked);
        asked.reset();
      }
      // A failed round is logged; the next ask tries again.
      try {
        // On the thread, no budget: every due tree is sampled.
        round(asks, std::numeric_limits<std::size_t>::max());
      } catch (const std::exception& e) {
        QV_WARN(kLogTarget, "resident memory: a round failed: {}", e.what());
      } catch (...) {
        QV_WARN(kLogTarget, "resident memory: a round failed");
      }
    }
  }
};

ResidentSampler::ResidentSampler() : ResidentSampler(Seams{}) {}

ResidentSampler::ResidentSampler(Seams seams) : shared_(std::make_shared<Shared>()) {
  shared_->proc = seams.proc ? seams.proc : &agent_probe::live_proc();
  shared_->clock = std::move(seams.clock);
  shared_->on_arrived = std::move(seams.arrived);
  // Without a thread, `thread` stays unjoinable and ask samples on the caller.
  if (!seams.own_thread) return;
  try {
    // The thread holds the shared part: a sampler left to the process's end
    // (the daemon's) is never destroyed under it.
    shared_->thread = std::thread([s = shared_] {
      ::pthread_setname_np(::pthread_self(), kResidentThreadName);
      s->run();
    });
  } catch (const std::system_error& e) {
    // A failed start also leaves `thread` unjoinable, which brings the same caller-side fallback.
    QV_WARN(kLogTarget, "{}", fmt::format(fmt::runtime(kResidentThreadFailedFormat), e.what()));
  }
}

ResidentSampler::~ResidentSampler() {
  {
    std::lock_guard<std::mutex> g(shared_->mu);
    // Set under `mu` so that the waiting thread cannot miss it between its check and its wait; the
    // join then waits for any round in progress.
    shared_->closing = true;
  }
  shared_->asked_cv.notify_all();
  if (shared_->thread.joinable()) shared_->thread.join();
}

void ResidentSampler::ask(std::vector<ResidentAsk> asks) {
  if (!shared_->thread.joinable()) {
    shared_->round(asks, kResidentSamplesOnCaller);
    return;
  }
  {
    std::lock_guard<std::mutex> g(shared_->mu);
    // The older asks not yet worked on are released outside the lock.
    if (shared_->asked) shared_->asked->swap(asks);
    else shared_->asked = std::move(asks);
  }
  shared_->asked_cv.notify_one();
}

bool ResidentSampler::figures_waiting() const { return shared_->has_figures.load(); }

ResidentFigures ResidentSampler::take() {
  ResidentFigures out;
  // Clearing the flag first: a round that adds figures after this sets it again, so they are
  // collected by the next take at the latest.
  if (!shared_->has_figures.exchange(false)) return out;
  std::lock_guard<std::mutex> g(shared_->mu);
  out.swap(shared_->arrived);
  return out;
}

}  // namespace quorvane::headless
