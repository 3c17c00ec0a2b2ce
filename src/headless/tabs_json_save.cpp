/*
 * Keeps the outcome of tabs.json writes in one Shared block: whether the last write to run failed,
 * and how many queued writes have not run yet. A shared_ptr holds the block, so a queued writer
 * job keeps it alive. Every write path ends in write, which calls try_save_tabs_json and passes
 * the result to note; refused goes to note directly. note updates the flag under the mutex and
 * logs only changes of state.
 */
#include "headless/tabs_json_save.h"

#include <utility>

#include "lib/log.h"
#include "lib/state_file.h"

namespace quorvane::headless {

TabsJsonSave::TabsJsonSave(lib::StateFs& fs) : shared_(std::make_shared<Shared>(fs)) {}

bool TabsJsonSave::retry_due() const {
  std::lock_guard<std::mutex> g(shared_->mu);
  // A queued write will report its own outcome, so no retry is due while one waits.
  return shared_->failed && shared_->in_flight == 0;
}

bool TabsJsonSave::write(Shared& shared, const std::filesystem::path& home_local_root, std::string_view text,
                         bool final) {
  return note(shared, home_local_root, lib::try_save_tabs_json(home_local_root, text, shared.fs), final);
}

bool TabsJsonSave::note(Shared& shared, const std::filesystem::path& home_local_root,
                        const std::optional<lib::StateWriteFailure>& failed, bool final) {
  bool was_failing;
  {
    std::lock_guard<std::mutex> g(shared.mu);
    was_failing = shared.failed;
    // The flag reflects whichever write finished last.
    shared.failed = failed.has_value();
  }
  const std::string path = lib::tabs_json_path(home_local_root).string();
  if (!failed) {
    if (was_failing) QV_INFO(lib::kStateLogTarget, kTabsJsonWrittenLaterFormat, path);
  } else if (final) {
    QV_ERROR(lib::kStateLogTarget, kTabsJsonLostFormat, path, failed->step, failed->cause);
  } else if (!was_failing) {
    QV_ERROR(lib::kStateLogTarget, kTabsJsonRetriedFormat, path, failed->step, failed->cause);
  }
  return !failed;
}

void TabsJsonSave::queue(lib::StateWriterSender& writer, const std::filesystem::path& home_local_root,
                         std::string text) {
  {
    std::lock_guard<std::mutex> g(shared_->mu);
    // The write is counted before it is sent, so retry_due never sees zero while this job waits.
    ++shared_->in_flight;
  }
  const bool sent = writer.send([shared = shared_, root = home_local_root, text = std::move(text)] {
    (void)write(*shared, root, text, false);
    std::lock_guard<std::mutex> g(shared->mu);
    --shared->in_flight;
  });
  // A refused send never runs the job, so its count is taken back here.
  if (!sent) {
    std::lock_guard<std::mutex> g(shared_->mu);
    --shared_->in_flight;
  }
}

void TabsJsonSave::write_now(const std::filesystem::path& home_local_root, std::string_view text) {
  (void)write(*shared_, home_local_root, text, true);
}

void TabsJsonSave::refused(const std::filesystem::path& home_local_root, const lib::StateWriteFailure& failure,
                           bool final) {
  (void)note(*shared_, home_local_root, failure, final);
}

bool TabsJsonSave::write_here(const std::filesystem::path& home_local_root, std::string_view text) {
  return write(*shared_, home_local_root, text, false);
}

}  // namespace quorvane::headless
