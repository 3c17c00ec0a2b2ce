#include "headless/main_loop.h"

#include "headless/log_sink.h"
#include "headless/snapshot_refresh.h"
#include "headless/tab_io.h"
#include "lib/log.h"
#include "lib/process_flags.h"

namespace quorvane::headless {
namespace {

using Clock = std::chrono::steady_clock;

// At least `interval` since `since`; a clock that went backwards counts as
// not yet elapsed.
bool elapsed_at_least(Instant now, Instant since, std::chrono::nanoseconds interval) {
  return now >= since && now - since >= interval;
}

Instant two_seconds_before(Instant now) {
  const auto back = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(2));
  if (now.time_since_epoch() < back) return now;
  return now - back;
}

}  // namespace

void type_startup_texts(std::vector<Tab>& tabs, Instant now) {
  for (Tab& tab : tabs) {
    if (!tab.startup_text || !elapsed_at_least(now, tab.spawned_at, kStartupTextDelay)) continue;
    std::string text = std::move(*tab.startup_text);
    tab.startup_text.reset();
    send_input_bytes(tab, {kCtrlU});
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    bytes.push_back('\n');
    send_input_bytes(tab, std::move(bytes));
  }
}

void run_main_loop(MainLoop& loop) {
  const std::atomic<bool>& shutdown = loop.shutdown_flag ? *loop.shutdown_flag : lib::shutdown_requested();
  daemon_state::ActivityCounter& counter = *loop.shared->activity_counter();
  daemon_state::WakeSignal& wake = *loop.shared->wake_signal();

  std::uint64_t last_seen = counter.load();
  Instant last_activity = Clock::now();
  std::chrono::nanoseconds timeout = kActiveWait;
  Instant last_refresh = two_seconds_before(Clock::now());
  Instant last_persist = last_refresh;
  Instant last_folder_pass = last_refresh;
  std::uint64_t last_count = 0, last_output = 0, last_viewers = 0;
  bool recently_active = true;
  // A job that is done wakes the loop, which finishes it in its next step.
  loop.step.jobs->set_wake([shared = loop.shared] { daemon_state::wake_main_loop(*shared); });
  loop.step.wake = [shared = loop.shared] { daemon_state::wake_main_loop(*shared); };

  for (;;) {
    // A failed pass is logged and the loop goes on with the next one.
    try {
      // The spawns and closes a pass may spend its time on (at least one
      // each); the rest wait for the next passes.
      loop.step.share.begin(Clock::now());
      for (int step = 0; step < kStepsPerPass; ++step) {
        const std::uint64_t seen = wake.wait(counter, last_seen, timeout);
        const Instant now = Clock::now();
        if (seen != last_seen) {
          last_seen = seen;
          last_activity = now;
        }
        recently_active = now < last_activity || now - last_activity < kActiveWindow;
        timeout = recently_active ? std::chrono::nanoseconds(kActiveWait) : std::chrono::nanoseconds(loop.idle_wait);
        if (loop.power.fast_mode) loop.power.fast_mode->store(recently_active);
        if (shutdown.load()) {
          // Nothing queued is worked through: every client still waiting
          // for a change hears at once that it was not applied.
          daemon_state::drop_waited_changes(*loop.shared, daemon_state::kStoppingChange);
          loop.step.jobs->answer_waiting_changes(daemon_state::kStoppingChange);
          shutdown_tabs(loop);
          // Each job ends within its own bound; none outlives the loop.
          loop.step.jobs->join_threads();
          return;
        }
        if (apply_pending_requests(loop.tabs, loop.active, *loop.shared, loop.step)) {
          last_count = last_output = last_viewers = 0;
          // Applying can take long (a cut waits for the tab's programs to
          // end): the snapshot follows what it did at once, not at the next
          // activity.
          last_activity = Clock::now();
          timeout = kActiveWait;
          if (!loop.step.settled.empty()) {
            // Clients waiting for a change hear what happened only once the
            // tab list shows it.
            refresh_snapshot(loop.tabs, loop.active, loop.default_color, *loop.shared, loop.power, true,
                             loop.resident);
            loop.shared->data().with([](daemon_state::SharedStateData& d) { d.cached_tabs_body.reset(); });
            daemon_state::tell_settled(loop.step.settled);
          }
        }
      }

      std::uint64_t output_total = 0, viewer_total = 0;
      for (const Tab& tab : loop.tabs) {
        if (tab.output_end) output_total += tab.output_end->load();
        if (tab.viewers) viewer_total += tab.viewers->load();
      }

      Instant now = Clock::now();
      const std::uint64_t count = loop.tabs.size();
      const bool nobody_sees = viewer_total == 0 && !recently_active;
      const bool unchanged = count == last_count && output_total == last_output && viewer_total == last_viewers &&
                             !elapsed_at_least(now, last_refresh, kRefreshInterval);
      if (!nobody_sees && !unchanged) {
        last_refresh = now;
        refresh_snapshot(loop.tabs, loop.active, loop.default_color, *loop.shared, loop.power, recently_active,
                         loop.resident);
        last_count = count;
        last_output = output_total;
        last_viewers = viewer_total;
      }

      now = Clock::now();
      if (elapsed_at_least(now, last_persist, kPersistInterval)) {
        if (loop.hooks.persist) loop.hooks.persist(loop.tabs, loop.active, false);
        if (!loop.read_only && loop.hooks.output_saver) {
          OutputSaverBatch batch;
          batch.reserve(loop.tabs.size());
          for (const Tab& tab : loop.tabs) {
            batch.push_back(OutputSaverItem{tab.name ? *tab.name : std::string(), tab.terminal,
                                            tab.output_end ? tab.output_end->load() : 0, 0, tab.carried_text,
                                            daemon_state::text_of(tab.id)});
          }
          loop.hooks.output_saver(std::move(batch));
        }
        last_persist = Clock::now();
        last_count = last_output = last_viewers = 0;
      } else if (elapsed_at_least(now, last_folder_pass, kFolderAnswerPassGap) && loop.hooks.folders_changed &&
                 loop.hooks.folders_changed()) {
        // What the look confirmed is shown and saved now, not at the next
        // save tick.
        if (loop.hooks.persist) loop.hooks.persist(loop.tabs, loop.active, false);
        last_folder_pass = Clock::now();
        last_count = last_output = last_viewers = 0;
      }

      type_startup_texts(loop.tabs, Clock::now());
      if (loop.active < loop.tabs.size()) replay_restored_output(loop.tabs[loop.active], loop.step.jobs.get());
    } catch (const std::exception& e) {
      QV_ERROR(kLogTarget, "main loop: a pass failed: {}", e.what());
    } catch (...) {
      QV_ERROR(kLogTarget, "main loop: a pass failed");
    }
  }
}

}  // namespace quorvane::headless
