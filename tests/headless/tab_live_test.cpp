// A real tab: /bin/sh on a pseudo-terminal with its terminal, output store
// and "PTY reader" thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "headless/tab_io.h"
#include "headless/tab_spawn.h"

namespace qh = quorvane::headless;
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

std::string ring_text(qh::Tab& tab) {
  std::vector<std::uint8_t> bytes;
  tab.ring->with([&](quorvane::pty_ring::PtyRing& r) { bytes = r.read_from(0); });
  return std::string(bytes.begin(), bytes.end());
}

bool wait_for_output(qh::Tab& tab, const std::string& needle, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ring_text(tab).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string screen_text(qh::Tab& tab) {
  std::string out;
  tab.terminal->with([&](quorvane::term::Terminal& t) {
    for (int y = -t.history_size(); y < t.screen_rows(); ++y) {
      std::string line;
      const auto& row = t.row(y);
      for (int x = 0; x < row.cols(); ++x) {
        const char32_t ch = row[x].ch;
        line.push_back(ch < 0x80 && ch >= 0x20 ? static_cast<char>(ch) : ' ');
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += line + "\n";
    }
  });
  return out;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Each live test runs with the program below a reaper of its own (as the
// daemon starts it) and as the daemon's own child (without a reaper program).
class LiveTab : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) ctx_.reaper_program = QV_REAPER_PATH;
    ctx_.isolation = &iso_;
    ctx_.shell_exists = [](const std::string&) { return false; };  // /bin/sh
    ctx_.log = [this](qh::LogLevel l, std::string_view, const std::string& m) {
      if (l == qh::LogLevel::Warn) warnings_.push_back(m);
    };
  }

  qh::TabSpawnInputs inputs() {
    qh::TabSpawnInputs in;
    in.state.id = "live-1";
    in.state.name = "Terminal 1";
    in.cols = 80;
    in.rows = 24;
    in.env = qh::tab_base_env(in.state.id, "http://127.0.0.1:7890", "tok", {});
    in.env["PS1"] = "$ ";
    return in;
  }

  qh::UnavailableIsolation iso_{[](qh::LogLevel, std::string_view, const std::string&) {}};
  qh::SpawnContext ctx_;
  std::vector<std::string> warnings_;
};

TEST_P(LiveTab, OutputReachesStoreAndScreen) {
  auto tab = qh::spawn_tab(inputs(), ctx_);
  ASSERT_TRUE(tab.has_value());
  EXPECT_GT(tab->child_pid, 1);
  EXPECT_EQ(*tab->id, "live-1");
  EXPECT_EQ(tab->ring->with([](auto&) {}), true);
  qh::send_input_bytes(*tab, bytes_of("echo hel$((1))lo\n"));
  ASSERT_TRUE(wait_for_output(*tab, "hel1lo\r\n")) << ring_text(*tab);
  EXPECT_TRUE(tab->last_input_at.has_value());
  EXPECT_EQ(tab->output_end->load(), ring_text(*tab).size());
  EXPECT_NE(screen_text(*tab).find("hel1lo"), std::string::npos) << screen_text(*tab);
  EXPECT_TRUE(tab->event_loop.shutdown().ok());
}

// Input the program has not read yet is counted until it is written, and
// the count falls back to zero once the program reads.
TEST_P(LiveTab, UnreadInputIsCountedUntilWritten) {
  auto tab = qh::spawn_tab(inputs(), ctx_);
  ASSERT_TRUE(tab.has_value());
  const auto waiting = tab->event_loop.queued_input();
  ASSERT_TRUE(waiting);
  qh::send_input_bytes(*tab, bytes_of("stty raw -echo; echo READ$((1))Y; sleep 2; cat > /dev/null\n"));
  ASSERT_TRUE(wait_for_output(*tab, "READ1Y")) << ring_text(*tab);
  qh::send_input_bytes(*tab, std::vector<std::uint8_t>(1024 * 1024, 'x'));
  std::this_thread::sleep_for(100ms);
  EXPECT_GT(waiting->load(), 512u * 1024);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (waiting->load() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(waiting->load(), 0u);
  (void)tab->event_loop.shutdown();
}

TEST_P(LiveTab, CursorPositionQueryIsAnsweredThroughTheTerminal) {
  auto tab = qh::spawn_tab(inputs(), ctx_);
  ASSERT_TRUE(tab.has_value());
  // Raw mode, clear and home, ask for the cursor position, read the 6-byte
  // reply and print it without its escape byte.
  qh::send_input_bytes(*tab, bytes_of("stty raw -echo; printf '\\033[H\\033[2J\\033[6n'; "
                                      "r=$(dd bs=1 count=6 2>/dev/null); stty sane; "
                                      "printf 'GOT=%s\\n' \"$r\" | tr -d '\\033'\n"));
  EXPECT_TRUE(wait_for_output(*tab, "GOT=[1;1R")) << ring_text(*tab);
  (void)tab->event_loop.shutdown();
}

TEST_P(LiveTab, LockedTabDropsInputWithWarning) {
  auto tab = qh::spawn_tab(inputs(), ctx_);
  ASSERT_TRUE(tab.has_value());
  std::vector<std::string> logged;
  auto sink = [&](qh::LogLevel, std::string_view target, const std::string& m) {
    logged.push_back(std::string(target) + "|" + m);
  };
  tab->locked = true;
  qh::send_input_bytes(*tab, bytes_of("echo LOCKED-$((2))\n"), sink);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "quorvane::headless|send_input_bytes called on locked tab live-1 \u2014 dropping 19 bytes");
  EXPECT_FALSE(tab->last_input_at.has_value());
  tab->locked = false;
  qh::send_input_bytes(*tab, bytes_of("echo OPEN-$((3))\n"), sink);
  EXPECT_TRUE(wait_for_output(*tab, "OPEN-3\r\n"));
  EXPECT_EQ(ring_text(*tab).find("LOCKED-2"), std::string::npos);
  (void)tab->event_loop.shutdown();
}

TEST_P(LiveTab, WindowSizeAndResize) {
  auto in = inputs();
  in.cols = 120;
  in.rows = 40;
  auto tab = qh::spawn_tab(std::move(in), ctx_);
  ASSERT_TRUE(tab.has_value());
  qh::send_input_bytes(*tab, bytes_of("echo SIZE=$(stty size)\n"));
  EXPECT_TRUE(wait_for_output(*tab, "SIZE=40 120\r\n")) << ring_text(*tab);
  ASSERT_TRUE(tab->event_loop.resize(30, 100).ok());
  qh::send_input_bytes(*tab, bytes_of("echo NEW=$(stty size)\n"));
  EXPECT_TRUE(wait_for_output(*tab, "NEW=30 100\r\n")) << ring_text(*tab);
  // The grid is left to the caller.
  EXPECT_EQ(tab->terminal->with([](quorvane::term::Terminal& t) { return t.cols(); }), 120);
  (void)tab->event_loop.shutdown();
}

TEST_P(LiveTab, ProgramExitEndsTheLoop) {
  auto tab = qh::spawn_tab(inputs(), ctx_);
  ASSERT_TRUE(tab.has_value());
  qh::send_input_bytes(*tab, bytes_of("exit 0\n"));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!tab->event_loop.ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(tab->event_loop.ended());
  EXPECT_FALSE(tab->event_loop.send_input(bytes_of("x")).ok());
  // Reaped: the pid is no longer our child.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(::waitpid(tab->child_pid, nullptr, WNOHANG), -1);
  if (tab->reaper) {
    // With nothing left below it the reaper ends by itself, and is reaped.
    const auto ended_by = std::chrono::steady_clock::now() + 5s;
    while (!tab->reaper->ended_clean.load() && std::chrono::steady_clock::now() < ended_by) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(tab->reaper->ended_clean.load());
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(tab->reaper->pid)));
  }
}

TEST_P(LiveTab, LoopEndsWhenProgramExitsEvenIfTerminalStaysOpen) {
  auto tab = qh::spawn_tab(inputs(), ctx_);
  ASSERT_TRUE(tab.has_value());
  // The background job keeps the terminal open far beyond the deadline
  // after the shell has gone: only the child's exit can end the loop.
  qh::send_input_bytes(*tab, bytes_of("sleep 60 & echo BYE-$!-END; exit 0\n"));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!tab->event_loop.ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(tab->event_loop.ended());
  // The job's pid as the shell printed it (the echoed command shows "$!").
  const std::string text = ring_text(*tab);
  std::size_t at = 0;
  pid_t job = 0;
  while ((at = text.find("BYE-", at)) != std::string::npos) {
    at += 4;
    const std::size_t end = text.find("-END", at);
    if (end != std::string::npos && end > at && text.find_first_not_of("0123456789", at) == end) {
      job = static_cast<pid_t>(std::stol(text.substr(at, end - at)));
      break;
    }
  }
  ASSERT_GT(job, 0) << text;
  ::kill(job, SIGKILL);
  if (tab->reaper) {
    // The reaper held the job; with it gone the reaper ends, reaped by the
    // tab's reader thread: nothing is left, not even a zombie.
    const std::string reaper = "/proc/" + std::to_string(tab->reaper->pid);
    const auto gone_by = std::chrono::steady_clock::now() + 5s;
    while (fs::exists(reaper) && std::chrono::steady_clock::now() < gone_by) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(fs::exists(reaper));
  }
}

TEST_P(LiveTab, ShutdownIsHeardWhileProgramFloodsOutput) {
  auto tab = qh::spawn_tab(inputs(), ctx_);
  ASSERT_TRUE(tab.has_value());
  qh::send_input_bytes(*tab, bytes_of("yes flood\n"));
  const auto flood_deadline = std::chrono::steady_clock::now() + 10s;
  while (tab->output_end->load() < 6u * 1024 * 1024 && std::chrono::steady_clock::now() < flood_deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(tab->output_end->load(), 6u * 1024 * 1024);
  // The store stays bounded while it floods.
  tab->ring->with([](quorvane::pty_ring::PtyRing& r) { EXPECT_LE(r.end() - r.start(), 4u * 1024 * 1024); });
  ASSERT_TRUE(tab->event_loop.shutdown().ok());
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (!tab->event_loop.ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(tab->event_loop.ended());
}

TEST_P(LiveTab, RecordTakesItsInputs) {
  auto in = inputs();
  in.carried = "saved screen";
  in.state.uptime_secs = 12.5;
  in.state.energy_wh = 3.25;
  in.output_crc = 0xABCD;
  in.state.share_token_rw = "rw";
  in.state.cwd = fs::temp_directory_path().string();
  in.state.agent_kind = "claude";
  auto tab = qh::spawn_tab(std::move(in), ctx_);
  ASSERT_TRUE(tab.has_value());
  EXPECT_EQ(tab->carried_text, "saved screen");
  EXPECT_EQ(tab->uptime_base_secs, 12.5);
  EXPECT_EQ(tab->energy_wh_saved, 3.25);
  EXPECT_EQ(tab->output_crc, 0xABCDu);
  EXPECT_EQ(*tab->share_token_rw, "rw");
  EXPECT_EQ(*tab->share_token_ro, "");
  ASSERT_TRUE(tab->cwd_text.has_value());
  EXPECT_EQ(**tab->cwd_text, *tab->cwd);
  EXPECT_EQ(tab->startup_text, "claude --resume ");
  EXPECT_EQ(qh::tab_uptime_secs(*tab, std::chrono::steady_clock::now()), 12.5);
  (void)tab->event_loop.shutdown();
}

// A tab asked to start in a folder: below its reaper the program's stage
// enters it once it runs on its own, and its word, heard by the tab's
// reader, says whether it could (one that could not is logged once, with
// its cause, and the program runs in the daemon's folder); the tab keeps
// the folder it asked for meanwhile. Without the reaper program nothing may
// enter it: the tab starts in the daemon's folder, says so, and keeps the
// folder it asked for. A folder that did not answer its look is not handed
// on at all.
TEST_P(LiveTab, AFolderIsEnteredByTheStageOrKeptWhereTheProgramCannotGetThere) {
  const fs::path folder = fs::temp_directory_path() / ("qv-live-folder-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path file = folder / "plain";
  std::ofstream(file) << "x";
  const std::string here = fs::current_path().string();
  const bool staged = GetParam();
  enum class Given { kOpen, kOpenFile, kNoAnswer };
  struct Case {
    const char* what;
    Given given;
    std::string runs_in;
    qh::StartFolder::Word word;
    std::string warning;  // the start of the one warning; empty: none
  };
  const std::vector<Case> cases = {
      {"a folder given open", Given::kOpen, staged ? folder.string() : here,
       staged ? qh::StartFolder::Word::kEntered : qh::StartFolder::Word::kNotEntered,
       staged ? "" : "headless: the folder '" + folder.string() + "' of tab 'Terminal 1' is not entered without"},
      {"a descriptor that is no folder", Given::kOpenFile, here, qh::StartFolder::Word::kNotEntered,
       staged ? "headless: tab 'Terminal 1' could not enter its folder '" + folder.string() + "' (Not a directory)"
              : "headless: the folder '" + folder.string() + "' of tab 'Terminal 1' is not entered without"},
      {"a folder that did not answer", Given::kNoAnswer, here, qh::StartFolder::Word::kNotEntered,
       "headless: the folder '" + folder.string() + "' of tab 'Terminal 1' did not answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    warnings_.clear();
    auto in = inputs();
    in.state.cwd = folder.string();
    quorvane::lib::FolderLook look;
    look.answer = c.given == Given::kNoAnswer ? quorvane::lib::FolderLook::Answer::kNoAnswer
                                              : quorvane::lib::FolderLook::Answer::kEntered;
    if (c.given != Given::kNoAnswer) {
      const fs::path opened = c.given == Given::kOpen ? folder : file;
      look.dir = std::make_shared<const quorvane::lib::UniqueFd>(::open(opened.c_str(), O_PATH | O_CLOEXEC));
    }
    in.folder = look;
    auto tab = qh::spawn_tab(std::move(in), ctx_);
    ASSERT_TRUE(tab.has_value());
    qh::send_input_bytes(*tab, bytes_of("echo IN=$(pwd -P)=\n"));
    EXPECT_TRUE(wait_for_output(*tab, "IN=" + c.runs_in + "=")) << ring_text(*tab);
    ASSERT_TRUE(tab->start_folder);
    // The reader hears the word beside the program's output, in any order.
    const auto heard_by = std::chrono::steady_clock::now() + 5s;
    while (tab->start_folder->word.load() != c.word && std::chrono::steady_clock::now() < heard_by) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(tab->start_folder->word.load(), c.word);
    EXPECT_EQ(tab->start_folder->instead, fs::current_path());
    EXPECT_EQ(tab->cwd, folder.string()) << "the folder asked for stays the tab's";
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings_.empty()) << warnings_.front();
    } else {
      ASSERT_EQ(warnings_.size(), 1u);
      EXPECT_TRUE(warnings_[0].starts_with(c.warning)) << warnings_[0];
    }
    (void)tab->event_loop.shutdown();
  }
  fs::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Program, LiveTab, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "BelowReaper" : "OwnChild"; });

TEST(FeedSavedOutput, LinesLandAtTheLeftMargin) {
  for (std::string_view text : {std::string_view("a\nb"), std::string_view("a\r\nb\n")}) {
    quorvane::term::SharedTerminal t(10, 5);
    qh::feed_saved_output(t, text);
    t.with([](quorvane::term::Terminal& term) {
      EXPECT_EQ(term.row(0)[0].ch, U'a');
      EXPECT_EQ(term.row(1)[0].ch, U'b');
      EXPECT_EQ(term.cursor().row, 2);
      EXPECT_EQ(term.cursor().col, 0);
    });
  }
  quorvane::term::SharedTerminal empty(10, 5);
  qh::feed_saved_output(empty, "");
  EXPECT_EQ(empty.with([](quorvane::term::Terminal& t) { return t.cursor().row; }), 0);
}

TEST(ReplayRestoredOutput, OnlyOnce) {
  qh::Tab tab;
  tab.terminal = std::make_shared<quorvane::term::SharedTerminal>(10, 5);
  tab.carried_text = "x";
  qh::replay_restored_output(tab, nullptr);
  EXPECT_EQ(tab.carried_text.read(), nullptr);
  qh::replay_restored_output(tab, nullptr);
  tab.terminal->with([](quorvane::term::Terminal& t) {
    EXPECT_EQ(t.row(0)[0].ch, U'x');
    EXPECT_EQ(t.cursor().row, 1);
  });
}

TEST(TabEventProxy, OnlyPtyWritesReachTheProgram) {
  auto prepared = qh::prepare_event_loop();
  ASSERT_TRUE(prepared.ok());
  auto slot = std::make_shared<qh::EventProxySlot>();
  qh::TabEventProxy proxy(slot);
  proxy.send_event({quorvane::term::EventKind::PtyWrite, "early", 0});  // slot empty: dropped
  slot->sender = prepared->sender;
  proxy.send_event({quorvane::term::EventKind::Title, "title", 0});
  proxy.send_event({quorvane::term::EventKind::PtyWrite, "\x1b[1;1R", 0});
  auto msgs = prepared->channel->take_all();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(std::string(msgs[0].bytes.begin(), msgs[0].bytes.end()), "\x1b[1;1R");
}

TEST(PtyReadTrace, CountsBytesWithoutShowingThem) {
  const std::string secret = "QUORVANE_API_TOKEN=0123456789abcdef0123456789abcdef\r\n";
  EXPECT_EQ(qh::pty_read_trace_message(bytes_of(secret)), "T2 pty_read bytes=53");
  EXPECT_EQ(qh::pty_read_trace_message({}), "T2 pty_read bytes=0");
}

}  // namespace
