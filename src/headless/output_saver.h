// The output saver: one detached thread ("qv-output-saver") that keeps each
// tab's screen text in its output file while the daemon runs. The main loop
// sends it a batch describing every tab after each periodic save; the saver
// works only on the newest batch, exports only tabs whose output length moved
// (the tab's carried text and what its terminal's main screen holds, with
// colour escapes, within its last 2,000 rows at the tab's width:
// text_a_tab_saves) and writes only when the text's CRC-32 changed. The
// final save writes the terminal's whole bound.
//
// Output files are also written by the shutdown save. Every saver write goes
// through an OutputFileGate, which the shutdown save closes first: it waits
// for a write in progress and refuses every later one, so the two never
// write the same file at once and the saver never overwrites the final text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "headless/main_loop.h"
#include "lib/guarded.h"
#include "term/shared_terminal.h"

namespace quorvane::headless {

inline constexpr char kOutputSaverThreadName[] = "qv-output-saver";
inline constexpr char kOutputSaverSpawnFailed[] = "output-saver thread failed to spawn; tab output won't be saved: {}";
// The rows (at the tab's width, the carried text's among them) the running
// saver writes of each changed tab.
inline constexpr std::size_t kSaverRows = 2000;

//
// Renames go through the gate too: the files move while no saver write is
// in progress, and a batch whose names were taken before the rename writes
// nothing more, so the old name's file never comes back.
class OutputFileGate {
 public:
  // Runs `write` while holding the gate, unless the gate is closed. Returns
  // whether it ran.
  bool write_if_open(const std::function<void()>& write);
  // The same, and only while no rename happened since `names_generation`.
  bool write_if_current(std::uint64_t names_generation, const std::function<void()>& write);
  // Runs `move` while holding the gate and starts a new rename generation.
  void rename(const std::function<void()>& move);
  // The rename generation names taken now belong to.
  std::uint64_t names_generation() const;
  // Waits for a write in progress; every later write_if_open refuses.
  void close();
  bool closed() const;

 private:
  struct State {
    bool closed = false;
    std::uint64_t names_generation = 0;
  };
  lib::Guarded<State> state_;
};

// Per tab (by id): the name its text was last written under, the output
// length last looked at and the CRC-32 of that text. A tab is never taken
// for another, even when both write under one name in turn or pass their
// names between them. Private to the saver thread; a tab's entry goes once
// a batch no longer names the tab (closed).
struct SaverMark {
  std::string name;
  std::uint64_t output_len = 0;
  std::uint32_t crc = 0;
};
using SaverRecord = std::map<std::string, SaverMark>;

// The export and the write, replaceable in tests.
struct SaverIo {
  // A tab's text: its carried text (may be none), then what its terminal
  // holds, within what the terminal keeps.
  std::function<std::string(const std::shared_ptr<term::SharedTerminal>&, const CarriedText&)> export_text;
  std::function<void(const std::string& name, const std::string& text)> write;
  // Syncs the folder of what `write` wrote, once after a batch's writes
  // (empty: `write` syncs it itself).
  std::function<void()> sync_folder;
};

// Export through text_a_tab_saves (kSaverRows) and save_output_state below
// `state_root`.
SaverIo live_saver_io(const std::filesystem::path& state_root);

// Works one batch in order against the record; writes go through the gate,
// and the folder is synced once for all the batch wrote. The batch names
// every live tab: the record keeps only those.
void save_batch(const OutputSaverBatch& batch, SaverRecord& record, const SaverIo& io, OutputFileGate& gate);

namespace output_saver_detail {
struct Channel;
}

// The main loop's end of the channel. When the last copy is gone the saver
// thread ends.
class OutputSaverSender {
 public:
  explicit OutputSaverSender(std::shared_ptr<output_saver_detail::Channel> channel);
  OutputSaverSender(const OutputSaverSender&) = delete;
  OutputSaverSender& operator=(const OutputSaverSender&) = delete;
  ~OutputSaverSender();

  // Queues the batch; false (the batch is dropped) when the saver is gone.
  bool send(OutputSaverBatch batch);

 private:
  std::shared_ptr<output_saver_detail::Channel> channel_;
};

// Blocks for the next batch, keeping only the newest of those queued; none
// once the sender is gone and the queue is empty.
std::optional<OutputSaverBatch> next_saver_batch(output_saver_detail::Channel& channel);

// The thread's body.
void output_saver_loop(std::shared_ptr<output_saver_detail::Channel> channel, SaverIo io,
                       std::shared_ptr<OutputFileGate> gate);

// A fresh channel (for tests of next_saver_batch and the loop).
std::shared_ptr<output_saver_detail::Channel> make_saver_channel();

// Starts the detached "qv-output-saver" thread over `io`. When the thread
// cannot be started the warning is logged and every send is refused.
std::shared_ptr<OutputSaverSender> start_output_saver(SaverIo io, std::shared_ptr<OutputFileGate> gate);

}  // namespace quorvane::headless
