// Every saved setting of a tab through the whole cycle: the files on disk,
// restore, respawn into a live tab (a real /bin/sh), the final save, and
// restore again. A setting added to TabState but left out of one step, or
// left at its default here, fails this test.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_proc.h"
#include "headless/isolation.h"
#include "headless/persist.h"
#include "headless/start_saved_tabs.h"
#include "headless/read_saved_tabs.h"
#include "headless/tab_state.h"
#include "lib/process.h"
#include "lib/state_writer.h"
#include "model/json_record.h"
#include "persist_test_support.h"
#include "storage/per_tab_files.h"
#include "storage/saved_state_file.h"

namespace quorvane::headless {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A saved tab with every field away from its default.
model::TabState every_setting_set(const fs::path& cwd) {
  model::TabState s;
  s.id = "6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7";
  s.name = "Build box";
  s.cwd = cwd.string();
  s.last_used_at = 1700000000123;
  s.output = "saved screen\r\nline two";
  s.uptime_secs = 12.5;
  s.energy_wh = 0.75;
  s.tokens = model::TokenUsage{1200, 340};
  s.colors_enabled = false;
  s.agent_session_id = "sess-1234";
  s.agent_kind = "claude";
  s.agent_plan_mode = true;
  s.agent_daemon = true;
  s.tab_env = {{"MY_VAR", "mine"}};
  s.meta = {{"owner", "ci"}};
  s.pinned_cols = 100;
  s.pinned_rows = 30;
  s.share_token_rw = "rw-token";
  s.share_token_ro = "ro-token";
  s.locked = true;
  s.net_disabled = true;
  s.net_allow_presets = {model::NetPreset::kCloudflare};
  s.net_allow_domains = {"example.com"};
  s.net_allow_cidrs = {"10.0.0.0/8"};
  s.bg_color = "#123456";
  s.badge = "B1";
  s.schedule = model::TabSchedule{"Mo-Fr 09:00-17:00", "Europe/Berlin"};
  s.limits.memory_max = "512M";
  s.limits.cpu_quota_percent = 50;
  s.limits.tasks_max = 64;
  s.ssh_agent = model::SshAgentConfig{std::string("/home/u/.ssh/id")};
  return s;
}

// The record as tabs.json holds it: the per-tab file values live in their
// own files.
model::TabState without_per_tab_files(model::TabState s) {
  s.output.reset();
  s.uptime_secs.reset();
  s.energy_wh.reset();
  s.tokens.reset();
  return s;
}

std::string text_of(const model::TabState& s) {
  model::SavedState one;
  one.tabs = {s};
  return model::saved_state_to_json(one);
}

class SavedSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    spawn_.isolation = &iso_;
    spawn_.read_only_mode = true;  // the plain shell, never the agent's command line
    spawn_.shell_exists = [](const std::string&) { return false; };  // /bin/sh
    // A program that prints nothing: a shell's prompt reaching the terminal
    // before the final save would stand after the carried text there.
    spawn_.spawner = [](const lib::SpawnRequest& r) -> lib::Result<pid_t> {
      lib::SpawnRequest silent = r;
      silent.program = "/bin/sleep";
      silent.args = {"1000"};
      silent.argv0.reset();
      return lib::spawn_process(silent);
    };
    spawn_.log = [](LogLevel, std::string_view, const std::string&) {};
    start_.api_url = "http://127.0.0.1:7890";
    start_.master_token = [] { return std::string("tok"); };
    // Read-only start: an agent tab keeps its saved screen instead of
    // getting the agent's start-up text.
    start_.read_only = true;
    start_.spawn = &spawn_;
  }
  void TearDown() override {
    for (Tab& t : tabs_) (void)t.event_loop.shutdown();
  }

  fs::path home() const { return root_.path() / "home"; }
  fs::path state() const { return root_.path() / "state"; }

  testing::TempRoot root_;
  UnavailableIsolation iso_{[](LogLevel, std::string_view, const std::string&) {}};
  SpawnContext spawn_;
  TabStartSettings start_;
  std::vector<Tab> tabs_;
};

TEST_F(SavedSettings, EverySettingComesBackThroughSaveRestoreAndRespawn) {
  const model::TabState saved = every_setting_set(root_.path());

  // Every field is written, so none is left at its default here.
  const auto written = model::parse_json_value(text_of(saved));
  ASSERT_TRUE(written);
  const auto& fields = (*written)["tabs"][0];
  const auto& spec = model::TabState::json_spec();
  for (std::size_t i = 0; i < spec.size(); ++i) {
    EXPECT_TRUE(fields.contains(spec.field(i).key())) << spec.field(i).key() << " is at its default";
  }

  // On disk as the daemon leaves it; the second tab is the active one.
  model::TabState other;
  other.id = "0b6d3c1e-1111-4222-8333-944455556666";
  other.name = "Other";
  model::SavedState on_disk;
  on_disk.tabs = {without_per_tab_files(saved), other};
  on_disk.active = 1;
  storage::save_saved_state(home(), on_disk);
  storage::save_output_state(state(), saved.name, *saved.output);
  storage::save_uptime_state(state(), saved.name, *saved.uptime_secs);
  storage::save_power_state(state(), saved.name, *saved.energy_wh);
  storage::save_tokens_state(state(), saved.name, *saved.tokens);

  // The saved screen text is read by the tab itself, later.
  model::TabState saved_but_text = saved;
  saved_but_text.output.reset();
  auto restored = restore_saved_tabs(home(), state(), 1);
  ASSERT_TRUE(restored);
  ASSERT_EQ(restored->tabs.size(), 2u);
  EXPECT_EQ(text_of(restored->tabs[0]), text_of(saved_but_text));

  start_.open_saved_text = [this](const std::string& name, CarriedBound) -> SavedTextRead {
    return [this, name] { return storage::load_output_state(state(), name); };
  };
  auto respawned = respawn_tabs(std::move(restored), start_);
  ASSERT_TRUE(respawned);
  tabs_ = std::move(respawned->tabs);
  ASSERT_EQ(tabs_.size(), 2u);
  ASSERT_EQ(respawned->active, 1u);
  const Tab& live = tabs_[0];
  EXPECT_GT(live.child_pid, 1);
  EXPECT_EQ(text_of(tab_state_of(live)), text_of(without_per_tab_files(saved)));
  EXPECT_EQ(live.carried_text, saved.output);
  EXPECT_EQ(tab_uptime_secs(live, std::chrono::steady_clock::now()), *saved.uptime_secs);
  EXPECT_EQ(live.energy_wh, *saved.energy_wh);

  auto writer = lib::spawn_state_writer();
  PersistContext persist;
  persist.state_root = state();
  persist.home_local_root = home();
  persist.writer = &writer;
  const testing::FakeProc no_folders;
  persist.probes.proc = &no_folders;
  persist.probes.find_agent = [](pid_t) { return std::optional<std::uint32_t>(); };
  persist_tabs(persist, tabs_, respawned->active, true);

  auto again = restore_saved_tabs(home(), state(), 1);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->tabs.size(), 2u);
  EXPECT_EQ(text_of(again->tabs[0]), text_of(saved_but_text));
  EXPECT_EQ(storage::load_output_state(state(), saved.name), saved.output);
  EXPECT_EQ(again->active, 1u);
}

}  // namespace
}  // namespace quorvane::headless
