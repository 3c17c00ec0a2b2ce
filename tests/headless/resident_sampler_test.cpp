// The tabs' resident memory sampled off the main loop: which trees a round
// samples, which figure a tab keeps, and the sampler's thread, all by a
// clock the test sets.
#include "headless/resident_sampler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../agent_probe/proc_fixture.h"
#include "agent_probe/process_tree.h"
#include "fake_proc.h"

namespace quorvane::headless {
namespace {

using namespace std::chrono_literals;
using testing::FakeTrees;

const Instant kStart = Instant{} + std::chrono::hours(1);

std::uint64_t page_bytes() { return agent_probe::system_page_kib() * 1024; }

ResidentAsk ask_of(const std::string& tab, pid_t program) {
  return ResidentAsk{daemon_state::make_shared_text(tab), program};
}

// `n` tabs "t0".. whose programs 1000.. hold i + 1 pages each.
std::vector<ResidentAsk> many_tabs(FakeTrees& trees, int n) {
  std::vector<ResidentAsk> asks;
  for (int i = 0; i < n; ++i) {
    trees.set(1000 + i, static_cast<std::uint64_t>(i + 1));
    asks.push_back(ask_of("t" + std::to_string(i), 1000 + i));
  }
  return asks;
}

// Waits, a generous bound, for the sampler's thread to publish a round.
bool wait_for_figures(const ResidentSampler& sampler) {
  for (int i = 0; i < 60000 && !sampler.figures_waiting(); ++i) std::this_thread::sleep_for(1ms);
  return sampler.figures_waiting();
}

TEST(ResidentMemory, TreeSumInBytes) {
  agent_probe::testing::ProcFixture fx;
  fx.process(100, "bash", 'S', "101");
  fx.write(100, "statm", "2000 25 10 1 0 50 0\n");
  fx.process(101, "vim", 'S');
  fx.write(101, "statm", "900 7 3 1 0 20 0\n");
  const agent_probe::ProcFs proc(fx.root());
  ResidentFigures record;
  const ResidentFigures f =
      sample_due_trees({ask_of("a", 100), ask_of("gone", 555), ask_of("none", -1)}, kStart, 10, record, proc);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f.at("a"), (ResidentFigure{100, 32 * page_bytes(), kStart}));
  // A tree that cannot be read has a figure of none; a tab without a
  // program is not sampled.
  EXPECT_EQ(f.at("gone"), (ResidentFigure{555, std::nullopt, kStart}));
}

// Which trees a round samples: those never sampled, of another program, old
// enough, or stamped by a clock that since went back; within a budget those
// unsampled longest go first.
TEST(ResidentMemory, ARoundSamplesTheTreesDue) {
  FakeTrees trees;
  const testing::FakeProc proc = trees.proc();
  std::vector<ResidentAsk> asks = many_tabs(trees, 500);
  ResidentFigures record;
  // Every tab at once, however many.
  ResidentFigures f = sample_due_trees(asks, kStart, asks.size(), record, proc);
  ASSERT_EQ(f.size(), 500u);
  EXPECT_EQ(f.at("t499").bytes, 500 * page_bytes());
  // Fresh samples are not taken again; old ones, another program's and a
  // clock gone back are.
  EXPECT_TRUE(sample_due_trees(asks, kStart + kResidentSampleAge - 1ms, asks.size(), record, proc).empty());
  asks[7].program = 1008;
  f = sample_due_trees(asks, kStart + 1ms, asks.size(), record, proc);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f.at("t7"), (ResidentFigure{1008, 9 * page_bytes(), kStart + 1ms}));
  EXPECT_EQ(sample_due_trees(asks, kStart + kResidentSampleAge, asks.size(), record, proc).size(), 499u);
  EXPECT_EQ(sample_due_trees(asks, kStart, asks.size(), record, proc).size(), 500u);
  // A tab no longer asked about is forgotten.
  asks.resize(3);
  sample_due_trees(asks, kStart, asks.size(), record, proc);
  EXPECT_EQ(record.size(), 3u);

  // Within a budget: the never sampled first, then the oldest, each tab
  // once before any twice.
  ResidentFigures budgeted;
  const std::vector<ResidentAsk> five = many_tabs(trees, 5);
  EXPECT_EQ(sample_due_trees(five, kStart, 2, budgeted, proc).size(), 2u);
  const ResidentFigures second = sample_due_trees(five, kStart + 2s, 2, budgeted, proc);
  EXPECT_TRUE(second.contains("t2") && second.contains("t3"));
  const ResidentFigures third = sample_due_trees(five, kStart + 4s, 2, budgeted, proc);
  EXPECT_TRUE(third.contains("t4") && third.contains("t0"));
}

TEST(ResidentMemory, ATabKeepsOnlyTheFigureOfItsProgram) {
  std::vector<Tab> tabs(3);
  for (int i = 0; i < 3; ++i) {
    tabs[i].id = daemon_state::make_shared_text("t" + std::to_string(i));
    tabs[i].child_pid = 100 + i;
  }
  tabs[2].resident_bytes = 5;
  tabs[2].resident_of = 102;
  tabs[2].resident_at = kStart;
  const ResidentFigures figures{{"t0", ResidentFigure{100, 4096, kStart + 1s}},
                                {"t1", ResidentFigure{99, 8192, kStart + 1s}}};
  apply_resident_figures(tabs, figures);
  EXPECT_EQ(tabs[0].resident_bytes, 4096u);
  EXPECT_EQ(tabs[0].resident_of, 100);
  EXPECT_EQ(tabs[0].resident_at, kStart + 1s);
  // t1 respawned since its figure was taken: it shows nothing of the old
  // program's.
  EXPECT_EQ(tabs[1].resident_at, std::nullopt);
  EXPECT_EQ(tabs[2].resident_bytes, 5u);
}

// Figures go on the published list at once, each only on the snapshot of
// the program it was taken below; the cached body goes when one changed.
TEST(ResidentMemory, FiguresAreShownOnThePublishedListAtOnce) {
  daemon_state::SharedState shared;
  const auto publish = [&](std::vector<std::pair<std::string, std::uint32_t>> tabs) {
    shared.data().with([&](daemon_state::SharedStateData& d) {
      d.snapshots.clear();
      for (const auto& [id, pid] : tabs) {
        daemon_state::TabSnapshot s;
        s.id = daemon_state::make_shared_text(id);
        s.pid = pid;
        d.snapshots.push_back(std::move(s));
      }
      d.cached_tabs_body = std::make_shared<const std::string>("x");
    });
  };
  const auto shown = [&] {
    return shared.data().with([](daemon_state::SharedStateData& d) {
      std::vector<std::optional<std::uint64_t>> out;
      for (const daemon_state::TabSnapshot& s : d.snapshots) out.push_back(s.resident_memory_bytes);
      return out;
    });
  };
  const auto has_body = [&] {
    return shared.data().with([](daemon_state::SharedStateData& d) { return d.cached_tabs_body != nullptr; });
  };
  using Shown = std::vector<std::optional<std::uint64_t>>;
  publish({{"a", 100}, {"b", 200}, {"c", 0}});
  const ResidentFigures figures{{"a", ResidentFigure{100, 4096, kStart}},
                                {"b", ResidentFigure{199, 8192, kStart}},
                                {"c", ResidentFigure{0, 1024, kStart}}};
  show_resident_figures(shared, figures);
  EXPECT_EQ(shown(), (Shown{4096, std::nullopt, std::nullopt}));
  EXPECT_FALSE(has_body());
  // Nothing shown changed: the body stays.
  shared.data().with([](daemon_state::SharedStateData& d) {
    d.cached_tabs_body = std::make_shared<const std::string>("x");
  });
  show_resident_figures(shared, figures);
  EXPECT_TRUE(has_body());
}

class Sampler : public ::testing::Test {
 protected:
  ResidentSampler::Seams seams(bool own_thread) {
    ResidentSampler::Seams s;
    s.proc = &proc_;
    s.clock = [this] { return Instant{kStart + std::chrono::milliseconds(ms_.load())}; };
    s.own_thread = own_thread;
    return s;
  }
  FakeTrees trees_;
  testing::FakeProc proc_ = trees_.proc();
  std::atomic<long long> ms_{0};
};

// One ask brings every tab's figure, sampled on the sampler's thread; no
// ask, no round.
TEST_F(Sampler, OneAskSamplesEveryTabOffTheCaller) {
  ResidentSampler sampler(seams(true));
  const std::vector<ResidentAsk> asks = many_tabs(trees_, 500);
  EXPECT_TRUE(sampler.take().empty());
  sampler.ask(asks);
  ASSERT_TRUE(wait_for_figures(sampler));
  const ResidentFigures f = sampler.take();
  EXPECT_EQ(f.size(), 500u);
  EXPECT_EQ(f.at("t0"), (ResidentFigure{1000, page_bytes(), kStart}));
  EXPECT_NE(trees_.reader(), std::this_thread::get_id());
  EXPECT_FALSE(sampler.figures_waiting());

  // Every sample is due again and a tree changed: nothing is sampled until
  // somebody asks.
  const std::size_t reads = trees_.statm_reads();
  ms_ = 5000;
  trees_.set(1000, 77);
  EXPECT_FALSE(sampler.figures_waiting());
  EXPECT_EQ(trees_.statm_reads(), reads);
  sampler.ask(asks);
  ASSERT_TRUE(wait_for_figures(sampler));
  EXPECT_EQ(sampler.take().at("t0").bytes, 77 * page_bytes());
}

// Without its thread the sampler samples on the caller, a few trees an ask,
// every tab in turn.
TEST_F(Sampler, WithoutItsThreadAsksSampleAFewInTurn) {
  ResidentSampler sampler(seams(false));
  const std::vector<ResidentAsk> asks = many_tabs(trees_, 100);
  std::size_t total = 0;
  for (int i = 0; i < 4; ++i) {
    sampler.ask(asks);
    const ResidentFigures f = sampler.take();
    EXPECT_LE(f.size(), kResidentSamplesOnCaller);
    total += f.size();
  }
  EXPECT_EQ(total, 100u);
  EXPECT_EQ(trees_.reader(), std::this_thread::get_id());
  sampler.ask(asks);
  EXPECT_TRUE(sampler.take().empty());
}

}  // namespace
}  // namespace quorvane::headless
