// Start-up seams: the restore of the saved tabs, the control-group set-up,
// and the tab persistence with the output saver.
#include "headless/daemon_hooks.h"

#include <atomic>
#include <memory>

#include "cgroup/setup.h"
#include "cgroup/tab_leaves.h"
#include "headless/cgroup_groups.h"
#include "headless/log_sink.h"
#include "headless/output_saver.h"
#include "headless/persist.h"
#include "headless/read_saved_tabs.h"
#include "headless/store_preference.h"
#include "lib/process_flags.h"
#include "lib/state_file.h"
#include "storage/saved_state_file.h"

namespace quorvane::headless {

std::optional<model::SavedState> restore_saved_tabs(const std::filesystem::path& home_local_root,
                                                    const std::filesystem::path& state_root,
                                                    std::set<std::string>* separated,
                                                    const lib::PerTabStandIns& stand_ins) {
  return restore_saved_tabs(home_local_root, state_root, restore_worker_count(), separated, stand_ins);
}

TabGroupServices* setup_tab_groups() {
  cgroup::setup_cgroups(cgroup::live_host(), lib::is_read_only());
  static auto* groups = new CgroupTabGroups(cgroup::daemon_leaves());
  return groups;
}

MainLoopHooks make_persistence_hooks(const PersistenceInputs& in) {
  auto ctx = std::make_shared<PersistContext>();
  ctx->state_root = in.state_root;
  ctx->home_local_root = in.home_local_root;
  ctx->writer = in.state_writer;
  ctx->power = in.power;
  ctx->read_only = in.read_only;
  ctx->unspawned = in.unspawned;
  ctx->unlisted_moves = in.waiting_moves;
  ctx->known_tabs = in.known_tabs;
  FolderWatch* watch = in.folder_watch;
  if (watch) {
    ctx->probes.ask_folders = [watch](std::vector<FolderAsk> asks) { watch->ask(std::move(asks)); };
    ctx->probes.folder_news = [watch] { return watch->take(); };
    ctx->probes.follow_folders = [watch](std::vector<std::string> folders) { watch->follow(std::move(folders)); };
  }
  ctx->rewrite_values = in.rewrite_values;
  // Runs in read-only mode too, but is then sent nothing.
  std::shared_ptr<OutputSaverSender> saver = start_output_saver(live_saver_io(in.state_root), ctx->output_gate);
  MainLoopHooks hooks;
  hooks.persist = [ctx, config_root = in.config_root](std::vector<Tab>& tabs, std::size_t active, bool final) {
    persist_tabs(*ctx, tabs, active, final);
    if (!ctx->read_only) (void)daemon_preference_store().retry(config_root, final);
  };
  if (watch) hooks.folders_changed = [watch] { return watch->news_waiting(); };
  hooks.output_saver = [saver, ctx](OutputSaverBatch batch) {
    // The names were taken on this thread, after every rename so far; a
    // tab whose files have not moved yet writes where they are.
    const std::uint64_t generation = ctx->output_gate->names_generation();
    // A new tab's text waits until what a closed tab left under its name
    // is gone.
    ctx->clearing->with([&](const std::set<std::string>& clearing) {
      std::erase_if(batch, [&](const OutputSaverItem& item) { return clearing.contains(item.tab_id); });
    });
    for (OutputSaverItem& item : batch) {
      item.names_generation = generation;
      item.name = files_name_of(*ctx, item.tab_id, item.name);
    }
    (void)saver->send(std::move(batch));
  };
  hooks.name_holds_files = [ctx](const std::vector<Tab>& tabs, std::string_view name) {
    return name_holds_files(*ctx, tabs, name);
  };
  hooks.move_tab_files = [ctx](const std::vector<TabFileMove>& moves, const std::vector<Tab>& tabs,
                               std::size_t active) {
    move_renamed_tab_files(*ctx, moves, tabs, active);
  };
  return hooks;
}

}  // namespace quorvane::headless
