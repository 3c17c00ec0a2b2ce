// The snapshot step's per-tab figures: agent light, preview cache, network
// meter results, DNS log copy.
#include "headless/snapshot_figures.h"

#include <gtest/gtest.h>

#include "net_nft/rule_sets.h"
#include "headless/net_meter_link.h"
#include "headless/preview_cache.h"
#include "term/processor.h"

namespace quorvane::headless {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using daemon_state::kLedDead;
using daemon_state::kLedError;
using daemon_state::kLedIdle;
using daemon_state::kLedNone;
using daemon_state::kLedUnreviewed;
using daemon_state::kLedWorking;

const Instant kNow{seconds(50000)};

// A tab with only its id, name and a child_pid of -1; any terminal, status, pid or resolver is
// added by the test that needs it.
Tab bare_tab(const std::string& id) {
  Tab t;
  t.id = daemon_state::make_shared_text(id);
  t.name = daemon_state::make_shared_text(id);
  t.child_pid = -1;
  return t;
}

// One agent_led row: kind and state are set on the tab only when present, has_pid gives agent_pid
// 7, primed goes straight to agent_led, and output_age sets last_output_at to kNow minus that age.
struct LedCase {
  const char* name;
  std::optional<std::string> kind;
  std::optional<std::uint8_t> state;
  bool has_pid;
  bool primed;
  bool unreviewed;
  std::optional<milliseconds> output_age;
  std::uint8_t expected;
};

// The rows pin the edges: a status of 0 with no pid reads as dead only once primed, and never for
// "brain"; a waiting agent still shows working at 2999 ms since output, and at 3000 ms the
// unreviewed flag chooses between unreviewed and idle.
TEST(AgentLed, Table) {
  const LedCase cases[] = {
      {"nothing", std::nullopt, std::nullopt, false, true, false, std::nullopt, kLedNone},
      {"dead_once_primed", "claude", 0, false, true, false, std::nullopt, kLedDead},
      {"not_dead_before_primed", "claude", 0, false, false, false, std::nullopt, kLedWorking},
      {"brain_never_dead", "brain", 1, false, true, false, std::nullopt, kLedIdle},
      {"brain_no_status", "brain", std::nullopt, false, true, false, std::nullopt, kLedNone},
      {"status_without_kind", std::nullopt, 1, false, true, false, std::nullopt, kLedIdle},
      {"kind_no_pid_no_status", "claude", std::nullopt, false, false, false, std::nullopt, kLedNone},
      {"kind_no_pid_unreviewed", "claude", std::nullopt, false, false, true, std::nullopt, kLedUnreviewed},
      {"thinking", "claude", 0, true, true, false, std::nullopt, kLedWorking},
      {"error", "claude", 2, true, true, false, std::nullopt, kLedError},
      {"waiting_recent_output", "claude", 1, true, true, true, milliseconds(2999), kLedWorking},
      {"waiting_quiet_unreviewed", "claude", 1, true, true, true, milliseconds(3000), kLedUnreviewed},
      {"waiting_quiet", "claude", 1, true, true, false, milliseconds(3000), kLedIdle},
      {"no_status_with_pid_recent", "claude", std::nullopt, true, true, false, milliseconds(10), kLedWorking},
  };
  for (const LedCase& c : cases) {
    Tab t = bare_tab("a");
    if (c.kind) t.agent_kind = daemon_state::make_shared_text(*c.kind);
    // The status has no label, is stamped at kNow, and carries the row's state byte.
    if (c.state) t.agent_status = daemon_state::AgentStatus{std::nullopt, kNow, *c.state};
    if (c.has_pid) t.agent_pid = 7;
    t.unreviewed = c.unreviewed;
    if (c.output_age) t.last_output_at = kNow - *c.output_age;
    // The row's name is streamed so that a failing row can be told apart in the output.
    EXPECT_EQ(agent_led(t, c.primed, kNow), c.expected) << c.name;
  }
}

// Parses the bytes into the tab's terminal inside its with() access and nothing else, so the
// output length given to refresh_preview_cache is whatever the test passes.
void feed(Tab& t, std::string_view bytes) {
  t.terminal->with([&](term::Terminal& term) {
    term::Processor p;
    p.advance(term, bytes);
  });
}

// In these calls the second argument is the output length the cache is keyed on and the third is
// the viewer count; the screen text is built only while that count is above zero.
TEST(PreviewCache, RebuiltOnOutputAndViewersScreenDroppedWhenUnwatched) {
  Tab t = bare_tab("a");
  t.terminal = std::make_shared<term::SharedTerminal>(20, 4);
  feed(t, "\x1b[31mhi\x1b[0m");
  // First build at length 10 with no viewers: the preview has text, while the screen is empty and
  // its crc is 0; the cursor sits at row 0, column 2, after "hi".
  const PreviewCache& c1 = refresh_preview_cache(t, 10, 0);
  // The reset that was fed in comes back as "\x1b[39m": the preview is encoded again from the
  // terminal, not copied from the bytes fed.
  EXPECT_EQ(*c1.preview, "\x1b[31mhi\x1b[39m");
  EXPECT_EQ(c1.preview_cursor, (TextPosition{0, 2}));
  EXPECT_NE(c1.preview_crc, 0u);
  EXPECT_EQ(*c1.screen, "");
  EXPECT_EQ(c1.screen_crc, 0u);
  EXPECT_EQ(c1.cols, 20);
  EXPECT_EQ(c1.rows, 4);
  // The pointer is kept so the next call can be checked for reuse by identity rather than by
  // content.
  const daemon_state::SharedText first = c1.preview;

  // Unchanged output, no viewers: the same shared text.
  EXPECT_EQ(refresh_preview_cache(t, 10, 0).preview, first);
  // A viewer appears: rebuilt with the screen.
  const PreviewCache& c2 = refresh_preview_cache(t, 10, 1);
  // Every row of the 20x4 terminal is present and each is followed by a newline, so four newlines
  // appear though only the first row has text.
  EXPECT_EQ(*c2.screen, "\x1b[31mhi\x1b[39m\n\n\n\n");
  EXPECT_EQ(c2.screen_cursor, (TextPosition{0, 2}));
  EXPECT_NE(c2.screen_crc, 0u);
  // New output while watched: rebuilt.
  feed(t, "!");
  // The length moves from 10 to 11 with the viewer still present, so both texts are built again.
  EXPECT_EQ(*refresh_preview_cache(t, 11, 1).preview, "\x1b[31mhi\x1b[39m!");
  // The viewer leaves: the screen goes, the preview stays.
  const PreviewCache& c3 = refresh_preview_cache(t, 11, 0);
  // At zero viewers the screen is emptied, its cursor cleared and its crc zeroed, while the
  // preview built at length 11 stays.
  EXPECT_EQ(*c3.screen, "");
  EXPECT_EQ(c3.screen_cursor, std::nullopt);
  EXPECT_EQ(c3.screen_crc, 0u);
  EXPECT_EQ(*c3.preview, "\x1b[31mhi\x1b[39m!");
}

// Both refreshes pass length 3, yet the second one picks up "c": the cache cannot be keyed on the
// length alone.
TEST(PreviewCache, RebuiltWhenTheTerminalTookTheChunkAfterTheStore) {
  // The store takes each chunk before the terminal: a cache made in between
  // has the new length but not the text. It is made again once the terminal
  // has the chunk, though the length is unchanged.
  Tab t = bare_tab("a");
  t.terminal = std::make_shared<term::SharedTerminal>(20, 4);
  feed(t, "ab");
  const daemon_state::SharedText early = refresh_preview_cache(t, 3, 1).preview;
  EXPECT_EQ(*early, "ab");
  feed(t, "c");
  const PreviewCache& c = refresh_preview_cache(t, 3, 1);
  EXPECT_EQ(*c.preview, "abc");
  EXPECT_EQ(*c.screen, "abc\n\n\n\n");
  // Nothing fed since: the same shared texts.
  EXPECT_EQ(refresh_preview_cache(t, 3, 1).preview, c.preview);
}

// A terminal that was never fed gives an empty preview, a crc of 0 and no cursor, matching the
// empty screen in the first test.
TEST(PreviewCache, BlankTerminalHasEmptyTexts) {
  Tab t = bare_tab("a");
  t.terminal = std::make_shared<term::SharedTerminal>(20, 4);
  const PreviewCache& c = refresh_preview_cache(t, 0, 0);
  EXPECT_EQ(*c.preview, "");
  EXPECT_EQ(c.preview_crc, 0u);
  EXPECT_EQ(c.preview_cursor, std::nullopt);
}

// The result is taken out of its slot when applied, and a tab it does not mention ("b") keeps the
// figures it had.
TEST(NetMeter, ResultAppliedOnceMissingTabsKeepTheirFigures) {
  std::vector<Tab> tabs;
  tabs.push_back(bare_tab("a-1"));
  tabs.push_back(bare_tab("b"));
  tabs[1].connections = 9;
  tabs[1].egress_bytes = 8;
  tabs[1].denied_bytes = 7;
  lib::Guarded<std::optional<NetMeterResult>> slot;
  slot.with([](std::optional<NetMeterResult>& r) {
    // Connection counts are keyed by tab id, but counters are keyed by the firewall table name, so
    // applying maps each tab id through nft_table_name; {100, 5} lands as egress 100 and denied 5.
    r = NetMeterResult{{{"a-1", 3}}, {{quorvane::net_nft::nft_table_name("a-1"), NetMeterCounters{100, 5}}}};
  });
  apply_net_meter_result(tabs, slot);
  EXPECT_EQ(tabs[0].connections, 3u);
  EXPECT_EQ(tabs[0].egress_bytes, 100u);
  EXPECT_EQ(tabs[0].denied_bytes, 5u);
  EXPECT_EQ(tabs[1].connections, 9u);
  EXPECT_EQ(tabs[1].egress_bytes, 8u);
  EXPECT_EQ(tabs[1].denied_bytes, 7u);
  EXPECT_FALSE(slot.with([](std::optional<NetMeterResult>& r) { return r.has_value(); }));
  // The slot is now empty, so the next apply leaves this value as it was set by hand.
  tabs[0].connections = 1;
  apply_net_meter_result(tabs, slot);
  EXPECT_EQ(tabs[0].connections, 1u);
}

TEST(NetMeter, TableName) {
  // '-', '/' and ' ' become '_' after the "quorvane_" prefix; the id with '/' and ' ' also gets a
  // trailing suffix, which the id with only hyphens does not.
  EXPECT_EQ(quorvane::net_nft::nft_table_name("0b1c-2d/e f"), "quorvane_0b1c_2d_e_f_fda3246f");
  EXPECT_EQ(quorvane::net_nft::nft_table_name("0b1c2d9e-0000-4000-8000-00000000abcd"),
            "quorvane_0b1c2d9e_0000_4000_8000_00000000abcd");
}

TEST(DnsLog, CopiedInOrder) {
  Tab t = bare_tab("a");
  // A tab with no resolver gives an empty copy.
  EXPECT_TRUE(copy_dns_log(t).empty());
  // The log is a mutex paired with its entries and shared by pointer, so the tab and the resolver
  // see the same list.
  auto log = std::make_shared<std::pair<std::mutex, std::vector<DnsLogEntry>>>();
  log->second.push_back(DnsLogEntry{"example.com", {"93.184.216.34", "2606:2800:220:1::1"}, true});
  log->second.push_back(DnsLogEntry{"blocked.test", {}, false});
  t.resolver.emplace(std::make_shared<std::atomic<bool>>(false), log);
  const auto v = copy_dns_log(t);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].domain, "example.com");
  EXPECT_TRUE(v[0].allowed);
  EXPECT_EQ(v[0].ips, (std::vector<std::string>{"93.184.216.34", "2606:2800:220:1::1"}));
  EXPECT_EQ(v[1].domain, "blocked.test");
  EXPECT_FALSE(v[1].allowed);
}

}  // namespace
}  // namespace quorvane::headless
