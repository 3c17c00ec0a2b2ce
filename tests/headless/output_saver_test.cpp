// The output saver: which tabs a batch exports and writes, coalescing of
// queued batches, the gate the shutdown save closes, and the thread's end.
#include "headless/output_saver.h"

#include <gtest/gtest.h>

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
    io.export_text = [this, live](const std::shared_ptr<term::SharedTerminal>& t) {
      ++exports;
      return live.export_text(t);
    };
    io.write = [this](const std::string& name, const std::string& text) { writes[name].push_back(text); };
    return io;
  }
};

OutputSaverBatch batch_of(const std::vector<Tab*>& tabs) {
  OutputSaverBatch b;
  for (Tab* t : tabs) b.push_back(OutputSaverItem{*t->name, t->terminal, t->output_end->load()});
  return b;
}

TEST(OutputSaver, ExportsOnlyWhenOutputMovedAndWritesOnlyChangedText) {
  Recorder rec;
  SaverIo io = rec.io();
  OutputFileGate gate;
  SaverRecord record;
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
  EXPECT_EQ(record["A"].output_len, a.output_end->load());
  save_batch(batch_of({&a}), record, io, gate);
  EXPECT_EQ(rec.exports, 4);

  output(a, " world");
  save_batch(batch_of({&a}), record, io, gate);
  EXPECT_EQ(rec.writes["A"].back(), "hello world");

  // A new name is a new entry: written at once; the old entry stays.
  OutputSaverBatch renamed = batch_of({&a});
  renamed[0].name = "B";
  save_batch(renamed, record, io, gate);
  EXPECT_EQ(rec.writes["B"], std::vector<std::string>{"hello world"});
  EXPECT_EQ(record.count("A"), 1u);
}

TEST(OutputSaver, ClosedGateRefusesWrites) {
  Recorder rec;
  SaverIo io = rec.io();
  OutputFileGate gate;
  SaverRecord record;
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

TEST(OutputSaver, UnshownRestoredTextIsLeftOutOfTheBatch) {
  OutputSaverBatch b{OutputSaverItem{"shown", nullptr, 1}, OutputSaverItem{"deferred", nullptr, 2}};
  const auto kept = without_unshown(b, {"deferred"});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].name, "shown");
  EXPECT_EQ(without_unshown(b, {}).size(), 2u);
}

}  // namespace
}  // namespace quorvane::headless
