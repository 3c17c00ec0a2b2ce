/*
 * Runs the saver thread: the main loop's sender queues batches on a shared channel, one detached
 * thread takes only the newest of them, and save_batch works it against a record that thread alone
 * keeps across batches. Every write passes through an OutputFileGate, which renames and the
 * shutdown save also use. The channel's two flags end the exchange either way: the sender's
 * destructor wakes the thread to finish, and a finished or unstarted thread makes later sends
 * fail.
 */
#include "headless/output_saver.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

#include "headless/log_sink.h"
#include "lib/log.h"
#include "lib/state_file.h"
#include "lib/zlib_util.h"
#include "storage/per_tab_files.h"

namespace quorvane::headless {

namespace output_saver_detail {

// The mutex guards every other field. Once sender_gone is set, the loop ends as soon as the queue
// is empty. Once receiver_gone is set, send refuses.
struct Channel {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<OutputSaverBatch> queue;
  bool sender_gone = false;
  bool receiver_gone = false;
};

}  // namespace output_saver_detail

using output_saver_detail::Channel;

bool OutputFileGate::write_if_open(const std::function<void()>& write) {
  return state_.with([&](State& s) {
    if (s.closed) return false;
    write();
    return true;
  });
}

// The generation check and the write happen under one hold, so a rename cannot slip in between
// them.
bool OutputFileGate::write_if_current(std::uint64_t names_generation, const std::function<void()>& write) {
  return state_.with([&](State& s) {
    if (s.closed || s.names_generation != names_generation) return false;
    write();
    return true;
  });
}

// The generation rises inside the same hold as the move. A write taken under the old generation
// that is checked later is refused.
void OutputFileGate::rename(const std::function<void()>& move) {
  state_.with([&](State& s) {
    move();
    ++s.names_generation;
  });
}

std::uint64_t OutputFileGate::names_generation() const {
  return state_.with([](const State& s) { return s.names_generation; });
}

void OutputFileGate::close() {
  state_.with([](State& s) { s.closed = true; });
}

bool OutputFileGate::closed() const {
  return state_.with([](const State& s) { return s.closed; });
}

SaverIo live_saver_io(const std::filesystem::path& state_root) {
  SaverIo io;
  io.export_text = [](const std::shared_ptr<term::SharedTerminal>& terminal, const CarriedText& carried) {
    return text_a_tab_saves(terminal, carried, kSaverRows);
  };
  io.write = [state_root](const std::string& name, const std::string& text) {
    storage::save_output_state(state_root, name, text, lib::real_state_fs(), lib::FolderSync::kLater);
  };
  io.sync_folder = [state_root] { lib::real_state_fs().sync_dir(lib::per_tab_state_dir(state_root)); };
  return io;
}

void save_batch(const OutputSaverBatch& batch, SaverRecord& record, const SaverIo& io, OutputFileGate& gate) {
  bool wrote = false;
  for (const OutputSaverItem& item : batch) {
    auto it = record.find(item.tab_id);
    // What the tab wrote under another name says nothing of this one.
    if (it != record.end() && it->second.name != item.name) it = record.end();
    // The name and output length are unchanged, so nothing is exported. For example, a record of
    // {"a", 500} and an item {"a", 500} is skipped.
    if (it != record.end() && it->second.output_len == item.output_len) continue;
    if (!item.terminal && item.carried.none()) continue;
    const std::string text = io.export_text(item.terminal, item.carried);
    if (text.empty()) continue;
    const std::uint32_t crc = lib::crc32(std::string_view(text));
    // The length moved but the text did not. Only the length is advanced, so the next batch skips
    // this tab without exporting it.
    if (it != record.end() && it->second.crc == crc) {
      it->second.output_len = item.output_len;
      continue;
    }
    // A stale name (renamed since the batch was made) is neither written
    // nor recorded.
    if (gate.write_if_current(item.names_generation, [&] { io.write(item.name, text); })) {
      // The record changes only after a write that actually ran. A refused write leaves the old
      // mark, so a later batch tries again.
      record[item.tab_id] = SaverMark{item.name, item.output_len, crc};
      wrote = true;
    }
  }
  // The folder is synced once per batch, and only when something was written.
  if (wrote && io.sync_folder) io.sync_folder();
  // A batch names every live tab: what is kept of a tab no longer there
  // goes with it.
  std::set<std::string_view> live;
  for (const OutputSaverItem& item : batch) live.insert(item.tab_id);
  // An empty batch clears the whole record.
  std::erase_if(record, [&](const auto& entry) { return !live.contains(entry.first); });
}

OutputSaverSender::OutputSaverSender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

OutputSaverSender::~OutputSaverSender() {
  if (!channel_) return;
  std::lock_guard<std::mutex> lock(channel_->mutex);
  channel_->sender_gone = true;
  channel_->cv.notify_all();
}

bool OutputSaverSender::send(OutputSaverBatch batch) {
  std::lock_guard<std::mutex> lock(channel_->mutex);
  if (channel_->receiver_gone) return false;
  channel_->queue.push_back(std::move(batch));
  channel_->cv.notify_one();
  return true;
}

std::optional<OutputSaverBatch> next_saver_batch(Channel& channel) {
  std::unique_lock<std::mutex> lock(channel.mutex);
  // The predicate covers spurious wakeups. Batches still queued are served even after the sender
  // is gone.
  channel.cv.wait(lock, [&] { return !channel.queue.empty() || channel.sender_gone; });
  // An empty queue here means the sender is gone, so the loop ends.
  if (channel.queue.empty()) return std::nullopt;
  // Only the newest batch is worked on; older ones are released.
  OutputSaverBatch newest = std::move(channel.queue.back());
  channel.queue.clear();
  return newest;
}

std::shared_ptr<Channel> make_saver_channel() { return std::make_shared<Channel>(); }

void output_saver_loop(std::shared_ptr<Channel> channel, SaverIo io, std::shared_ptr<OutputFileGate> gate) {
  SaverRecord record;
  while (true) {
    try {
      std::optional<OutputSaverBatch> batch = next_saver_batch(*channel);
      if (!batch) break;
      save_batch(*batch, record, io, *gate);
    } catch (const std::exception& e) {
      QV_WARN(kLogTarget, "output saver: batch failed: {}", e.what());
    } catch (...) {
      QV_WARN(kLogTarget, "output saver: batch failed");
    }
  }
  // Setting the flag and clearing the queue under the lock makes any later send return false
  // instead of queuing work no one reads.
  std::lock_guard<std::mutex> lock(channel->mutex);
  channel->receiver_gone = true;
  channel->queue.clear();
}

std::shared_ptr<OutputSaverSender> start_output_saver(SaverIo io, std::shared_ptr<OutputFileGate> gate) {
  auto channel = make_saver_channel();
  auto sender = std::make_shared<OutputSaverSender>(channel);
  try {
    // The thread holds its own channel pointer, so the channel outlives whichever end finishes
    // first.
    std::thread([channel, io = std::move(io), gate = std::move(gate)]() mutable {
      ::pthread_setname_np(::pthread_self(), kOutputSaverThreadName);
      output_saver_loop(std::move(channel), std::move(io), std::move(gate));
    }).detach();
  } catch (const std::system_error& e) {
    QV_WARN(kLogTarget, kOutputSaverSpawnFailed, e.what());
    std::lock_guard<std::mutex> lock(channel->mutex);
    // If the thread cannot be spawned, the sender is still returned, but every send fails from
    // here on.
    channel->receiver_gone = true;
  }
  return sender;
}

}  // namespace quorvane::headless
