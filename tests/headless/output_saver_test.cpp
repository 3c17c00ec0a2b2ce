// The output saver: which tabs a batch exports and writes, coalescing of
// queued batches, the gate the shutdown save closes, and the thread's end.
#include "headless/output_saver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "headless/persist.h"
#include "lib/file_io.h"
#include "lib/state_file.h"
#include "persist_test_support.h"

namespace quorvane::headless {
namespace {

using testing::live_tab;
using testing::output;
using testing::TempRoot;

// Counts exports and records writes; the export is the real 2000-line one.
struct Recorder {
  int exports = 0;
  std::map<std::string, std::vector<std::string>> writes;
  SaverIo io() {
    SaverIo io;
    const SaverIo live = live_saver_io("/nonexistent");
    io.export_text = [this, live](const std::shared_ptr<term::SharedTerminal>& t, const CarriedText& carried) {
      ++exports;
      return live.export_text(t, carried);
    };
    io.write = [this](const std::string& name, const std::string& text) { writes[name].push_back(text); };
    return io;
  }
};

OutputSaverBatch batch_of(const std::vector<Tab*>& tabs) {
  OutputSaverBatch b;
  for (Tab* t : tabs) {
    b.push_back(OutputSaverItem{*t->name, t->terminal, t->output_end->load(), 0, t->carried_text, *t->id});
  }
  return b;
}

// A saver's state and a recorder of what it exports and writes.
struct SavedBatches : ::testing::Test {
  Recorder rec;
  SaverIo io = rec.io();
  OutputFileGate gate;
  SaverRecord record;
};

// A batch's files are written one after the other and their folder is
// synced once, after the last; a batch that writes nothing syncs nothing.
TEST(OutputSaver, ABatchSyncsItsFolderOnceAfterItsWrites) {
  std::vector<std::string> events;
  SaverIo io = live_saver_io("/nonexistent");
  io.write = [&](const std::string& name, const std::string&) { events.push_back("write " + name); };
  io.sync_folder = [&] { events.push_back("sync"); };
  OutputFileGate gate;
  SaverRecord record;
  std::vector<Tab> tabs;
  for (const char* name : {"A", "B", "C"}) {
    tabs.push_back(live_tab(name, name));
    output(tabs.back(), name);
  }
  save_batch(batch_of({&tabs[0], &tabs[1], &tabs[2]}), record, io, gate);
  EXPECT_EQ(events, (std::vector<std::string>{"write A", "write B", "write C", "sync"}));
  save_batch(batch_of({&tabs[0], &tabs[1], &tabs[2]}), record, io, gate);
  EXPECT_EQ(events.size(), 4u);
}

// What the saver keeps of a tab goes once a batch no longer names it (the
// tab closed); the tabs still there keep theirs.
TEST_F(SavedBatches, AClosedTabsEntryGoesWithIt) {
  Tab a = live_tab("a", "A");
  Tab b = live_tab("b", "B");
  output(a, "hello");
  output(b, "there");
  save_batch(batch_of({&a, &b}), record, io, gate);
  ASSERT_EQ(record.size(), 2u);
  save_batch(batch_of({&a}), record, io, gate);
  EXPECT_EQ(record.size(), 1u);
  EXPECT_TRUE(record.contains("a"));
  EXPECT_EQ(rec.exports, 2);  // nothing moved in the tab that stays
}

TEST_F(SavedBatches, ExportsOnlyWhenOutputMovedAndWritesOnlyChangedText) {
  Tab a = live_tab("a", "A");
  Tab quiet = live_tab("q", "Q");
  output(a, "hello");

  save_batch(batch_of({&a, &quiet}), record, io, gate);
  // The empty tab is exported but gets no file.
  EXPECT_EQ(rec.exports, 2);
  EXPECT_EQ(rec.writes["A"], std::vector<std::string>{"hello"});
  EXPECT_EQ(rec.writes.count("Q"), 0u);

  // Nothing printed: no export for A; Q (still empty, no record) again.
  save_batch(batch_of({&a, &quiet}), record, io, gate);
  EXPECT_EQ(rec.exports, 3);

  // Output that leaves the text as it was: exported, not written, length moved.
  output(a, "\x1b[1D\x1b[1C");
  save_batch(batch_of({&a}), record, io, gate);
  EXPECT_EQ(rec.exports, 4);
  EXPECT_EQ(rec.writes["A"].size(), 1u);
  EXPECT_EQ(record["a"].output_len, a.output_end->load());
  save_batch(batch_of({&a}), record, io, gate);
  EXPECT_EQ(rec.exports, 4);

  output(a, " world");
  save_batch(batch_of({&a}), record, io, gate);
  EXPECT_EQ(rec.writes["A"].back(), "hello world");

  // A new name is written at once.
  OutputSaverBatch renamed = batch_of({&a});
  renamed[0].name = "B";
  save_batch(renamed, record, io, gate);
  EXPECT_EQ(rec.writes["B"], std::vector<std::string>{"hello world"});
}

// What the saver remembers is each tab's own: tabs that swap names (or
// take turns under one) with outputs of the same length each write their
// own text under the name they have now.
TEST_F(SavedBatches, TabsThatPassNamesBetweenThemEachWriteTheirOwnText) {
  Tab a = live_tab("id-a", "x");
  Tab b = live_tab("id-b", "y");
  output(a, "one");
  output(b, "two");
  save_batch(batch_of({&a, &b}), record, io, gate);
  a.name = daemon_state::make_shared_text("y");
  b.name = daemon_state::make_shared_text("x");
  save_batch(batch_of({&a, &b}), record, io, gate);
  ASSERT_FALSE(rec.writes["x"].empty());
  ASSERT_FALSE(rec.writes["y"].empty());
  EXPECT_EQ(rec.writes["x"].back(), "two");
  EXPECT_EQ(rec.writes["y"].back(), "one");
}

TEST_F(SavedBatches, ClosedGateRefusesWrites) {
  Tab a = live_tab("a", "A");
  output(a, "text");
  gate.close();
  save_batch(batch_of({&a}), record, io, gate);
  EXPECT_EQ(rec.exports, 1);
  EXPECT_TRUE(rec.writes.empty());
  EXPECT_TRUE(gate.closed());
}

TEST(OutputSaver, OnlyTheNewestQueuedBatchIsWorkedOn) {
  auto channel = make_saver_channel();
  {
    OutputSaverSender sender(channel);
    for (std::uint64_t len : {1u, 2u, 3u}) {
      ASSERT_TRUE(sender.send(OutputSaverBatch{OutputSaverItem{"t", nullptr, len}}));
    }
    auto got = next_saver_batch(*channel);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].output_len, 3u);
  }
  // Sender gone and nothing queued: the loop's wait ends.
  EXPECT_EQ(next_saver_batch(*channel), std::nullopt);
}

TEST(OutputSaver, ThreadWritesTheOutputFileAndEndsWithItsSender) {
  TempRoot root;
  Tab a = live_tab("a", "main");
  output(a, "saved screen");
  auto gate = std::make_shared<OutputFileGate>();
  {
    auto sender = start_output_saver(live_saver_io(root.path()), gate);
    ASSERT_TRUE(sender->send(batch_of({&a})));
    // The shutdown save closes the gate: it waits for a write in progress,
    // so once it returns the file is either complete or never written.
    for (int i = 0; i < 500 && !std::filesystem::exists(lib::output_state_path(root.path(), "main")); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    gate->close();
  }
  EXPECT_EQ(lib::read_whole_file(lib::output_state_path(root.path(), "main")), "\"saved screen\"");
}

// A tab that carries text (restored behind, or rebuilt while not in front)
// is saved like any other: the carried text first, then what it printed
// since, within the running saver's 2,000 rows at the tab's width.
TEST(OutputSaver, CarriedTextIsSavedInFrontOfWhatTheTabPrintedSince) {
  const std::size_t keeps = kSaverRows;
  const int many = static_cast<int>(keeps) + 100;
  std::string short_lines, long_lines;
  for (int i = 1; i <= many; ++i) short_lines += "OLD-" + std::to_string(i) + "\n";
  // 100 characters: 5 rows each at 20 columns.
  for (int i = 1; i <= many; ++i) long_lines += "OLD-" + std::to_string(i) + ":" + std::string(90, 'x') + "\n";
  const int long_kept = static_cast<int>((keeps - 2) / 5);
  // The rows left of the line before them: its last rows, from where one
  // begins (it wraps from its start every 20 columns).
  const std::size_t rows_left = keeps - 2 - static_cast<std::size_t>(long_kept) * 5;
  const std::string cut_line = "OLD-" + std::to_string(many - long_kept) + ":" + std::string(90, 'x');
  const std::string cut_tail = cut_line.substr(((cut_line.size() + 19) / 20 - rows_left) * 20);
  struct Case {
    const char* what;
    std::string carried;
    std::string printed;
    std::string first_line;
    std::string last_line;
    std::size_t lines;
  };
  const Case cases[] = {
      {"nothing printed yet", "BEFORE-1\nBEFORE-2", "", "BEFORE-1", "BEFORE-2", 2},
      {"printed after", "BEFORE-1\nBEFORE-2", "AFTER-1\r\nAFTER-2", "BEFORE-1", "AFTER-2", 4},
      {"bounded", short_lines, "AFTER-1\r\nAFTER-2", "OLD-" + std::to_string(many - static_cast<int>(keeps) + 3),
       "AFTER-2", keeps},
      {"bounded in rows", long_lines, "AFTER-1\r\nAFTER-2", cut_tail, "AFTER-2",
       static_cast<std::size_t>(long_kept) + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder rec;
    SaverIo io = rec.io();
    OutputFileGate gate;
    SaverRecord record;
    Tab t = live_tab("b", "B");
    t.carried_text = c.carried;
    if (!c.printed.empty()) output(t, c.printed);
    save_batch(batch_of({&t}), record, io, gate);
    ASSERT_EQ(rec.writes["B"].size(), 1u);
    const std::string& text = rec.writes["B"].back();
    EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line);
    EXPECT_EQ(text.substr(text.rfind('\n') + 1), c.last_line);
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1, c.lines);
  }

  // Later output is saved behind the same carried text.
  Recorder rec;
  SaverIo io = rec.io();
  OutputFileGate gate;
  SaverRecord record;
  Tab t = live_tab("b", "B");
  t.carried_text = "BEFORE-1";
  save_batch(batch_of({&t}), record, io, gate);
  output(t, "AFTER-1");
  save_batch(batch_of({&t}), record, io, gate);
  EXPECT_EQ(rec.writes["B"], (std::vector<std::string>{"BEFORE-1", "BEFORE-1\nAFTER-1"}));
}

}  // namespace
}  // namespace quorvane::headless
