#include "headless/run_daemon.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>

#include "api_http/descriptor_shares.h"
#include "api_http/listener_closings.h"
#include "daemon_state/build_id.h"
#include "box_worker/box_work.h"
#include "box_worker/load.h"
#include "headless/api_binding.h"
#include "headless/carried_text.h"
#include "headless/daemon_hooks.h"
#include "headless/daemon_settings.h"
#include "headless/earlier_run.h"
#include "headless/folder_watch.h"
#include "headless/live_isolation.h"
#include "headless/log_sink.h"
#include "headless/main_loop.h"
#include "headless/net_meter_link.h"
#include "headless/orphans.h"
#include "headless/process_entry.h"
#include "headless/read_saved_tabs.h"
#include "headless/relay_settings.h"
#include "headless/resident_sampler.h"
#include "headless/saved_text_read.h"
#include "headless/snapshot_refresh.h"
#include "headless/start_saved_tabs.h"
#include "headless/state_leftovers.h"
#include "headless/tab_env.h"
#include "headless/upload_leftovers.h"
#include "lib/descriptor_limit.h"
#include "lib/folder_look.h"
#include "lib/log.h"
#include "lib/paths.h"
#include "lib/process_flags.h"
#include "lib/state_writer.h"
#include "power/sampler.h"
#include "storage/folder_styles.h"
#include "storage/preferences.h"
#include "ssh_agent/ssh_agent.h"
#include "sweep/sweep.h"
#include "tab_reaper/identity.h"
#include "tab_reaper/load.h"

namespace quorvane::headless {
namespace {

// Process-lifetime objects the detached threads may still reach while the
// process ends: allocated once and never destroyed.
template <class T, class... Args>
T* leak(Args&&... args) {
  return new T(std::forward<Args>(args)...);
}

[[noreturn]] void fatal_thread_spawn(const std::string& error) {
  std::string line = std::string(kThreadSpawnFailed) + ": " + error + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(1);
}

// Raises the descriptor limit to the hard one and sizes the listeners from
// what it then is.
api_http::ListenerShares descriptor_shares() {
  std::uint64_t limit = 0;
  if (auto raised = lib::raise_descriptor_limit(); raised) {
    limit = raised->soft;
    QV_INFO(kLogTarget, "open file limit {} (started with {}, hard {})", raised->soft, raised->original_soft,
            raised->hard);
  } else {
    QV_WARN(kLogTarget, "{}", raised.error().message);
    limit = lib::descriptor_limit();
  }
  const api_http::ListenerShares shares = api_http::listener_shares(limit);
  QV_INFO(kLogTarget, "API: each listener takes at most {} connections and {} relay forwarders; {} descriptors kept "
          "for tabs", shares.max_connections, shares.max_relay_forwarders, shares.reserve);
  return shares;
}

// The saved tabs that ask for an SSH agent.
std::vector<std::string> agent_tab_ids(const std::optional<model::SavedState>& saved) {
  std::vector<std::string> ids;
  if (!saved) return ids;
  for (const model::TabState& tab : saved->tabs) {
    if (tab.ssh_agent) ids.push_back(tab.id);
  }
  return ids;
}

}  // namespace

lib::Status run_daemon() {
  QV_INFO(kLogTarget, "starting {}", daemon_state::version_line());
  const api_http::ListenerShares shares = descriptor_shares();

  const bool read_only = lib::is_read_only();
  const auto config_root = lib::config_dir();
  const auto state_root = lib::state_dir();
  const auto home_local_root = lib::home_local_dir();

  model::Preferences prefs = storage::load_preferences(config_root);
  startup_relay_step(prefs, config_root);

  set_global_tab_env(OrderedEnv(prefs.tab_env.begin(), prefs.tab_env.end()));
  storage::set_folder_styles(prefs.folder_styles);
  auto* spawn_ctx = leak<SpawnContext>();
  spawn_ctx->read_only_mode = read_only;
  spawn_ctx->reaper_program = tab_reaper::load_program();
  // The folders of tabs are looked into by the reaper program too, each in
  // a process of its own.
  spawn_ctx->folders = leak<lib::FolderLooks>(spawn_ctx->reaper_program);
  // A read-only copy's tabs have no table of their own: the counters under
  // their names are the daemon's tabs'.
  set_net_meter_runner(read_only ? net_meter_run_sockets_only : net_meter_run);
  if (prefs.clear_env.value_or(false)) {
    spawn_ctx->clear_env.enabled = true;
    spawn_ctx->clear_env.vars = EnvMap(prefs.clear_env_vars.begin(), prefs.clear_env_vars.end());
    QV_INFO(kLogTarget, "clear_env: tabs spawn with a cleared environment (minimal allowlist + {} user var(s))",
            prefs.clear_env_vars.size());
  }

  const std::string master_token = load_master_token(state_root);
  if (read_only) {
    // A read-only copy is a guest beside the daemon of its home, which
    // restores the same tab ids: the state folder's identity is that
    // daemon's, and every table, leaf and agent socket named by a tab id is
    // its too. The copy names no daemon in its reapers (so no daemon ever
    // takes them for its own leftovers) and touches none of those
    // facilities (GuestIsolation, and no control-group root).
    spawn_ctx->isolation = leak<GuestIsolation>();
  } else {
    // What this daemon makes carries its identity: its tabs' reapers take it
    // as an argument and its firewall tables as a comment, so that another
    // daemon of this user never takes them for its own.
    spawn_ctx->daemon_identity = tab_reaper::daemon_identity();
    spawn_ctx->isolation = leak<LiveIsolation>(spawn_ctx->daemon_identity);
  }
  // Before this run's tabs exist: what an earlier run left stopped runs on,
  // saved tab or not.
  if (!read_only) continue_earlier_reapers(agent_probe::live_proc(), ::getpid(), spawn_ctx->daemon_identity);

  const DaemonSettings settings = derive_daemon_settings(prefs);
  if (settings.half_tls_pair) QV_WARN(kLogTarget, "{}", kHalfTlsPairWarning);

  // Before this run saves anything: a save a kill cut short left its
  // temporary behind.
  lib::PerTabStandIns stand_ins;
  if (!read_only) stand_ins = remove_earlier_state_temporaries(state_root, home_local_root);
  std::set<std::string> separated;
  auto saved = restore_saved_tabs(home_local_root, state_root, &separated, stand_ins);
  const std::set<std::string> read_from_stand_ins =
      saved ? ids_with_stand_ins(*saved, stand_ins) : std::set<std::string>();
  const RestoredFiles restored_files = restored_files_of(saved);
  std::vector<std::string> inbox_folders;
  if (saved && !read_only) inbox_folders = upload_leftover_folders(*saved);
  // Before any tab of this run starts an agent: the agents an earlier run
  // left that no restored tab asks for end now.
  if (!read_only) ssh_agent::ssh_agent_end_unowned(agent_tab_ids(saved));
  TabGroupServices* groups = setup_tab_groups();

  TabStartSettings start;
  start.api_url = settings.api_url;
  // Before the shared state exists the token just loaded is the live one.
  start.master_token = [master_token] { return master_token; };
  start.default_cols = settings.default_cols;
  start.default_rows = settings.default_rows;
  start.default_limits = settings.default_limits;
  start.default_allow = settings.default_allow;
  start.read_only = read_only;
  start.spawn = spawn_ctx;
  start.groups = groups;
  start.open_saved_text = [state_root, stand_ins](const std::string& name, CarriedBound bound) -> SavedTextRead {
    return open_saved_text(state_root, name, bound, daemon_log_sink, {}, stand_ins);
  };
  // The saved tabs come back a slice at a time. The listeners start once
  // the first slice is back (a client that finds api.url never reads an
  // empty tab list, unless the first tab's folder had not answered by the
  // slice's end); meanwhile and afterwards the tab list shows the tabs
  // that are back so far, in their final order.
  SavedTabRestore restore(std::move(saved), start);
  const auto first_slice_end = std::chrono::steady_clock::now() + kFirstRestoreSlice;
  // A tab whose folder has not answered by then holds no answer: the
  // listeners start with the tabs back so far. A stop meanwhile waits on no
  // folder: the tabs not back stay saved as they are.
  const std::atomic<bool>& stopping = lib::shutdown_requested();
  while (!stopping.load() && !restore.run_until(first_slice_end) && restore.tabs().empty() &&
         !restore.waits_on_a_folder()) {
  }
  if (!restore.done() && stopping.load()) restore.stop();
  std::optional<RespawnResult> respawned;
  if (restore.done()) {
    auto finished = restore.finish();
    if (!finished) return finished.error();
    respawned = std::move(*finished);
  }
  std::vector<Tab>& tabs_so_far = respawned ? respawned->tabs : restore.tabs();

  auto shared = std::make_shared<daemon_state::SharedState>(respawned ? respawned->active : restore.active_so_far());
  QV_INFO(kLogTarget, "API server starting on {} (TLS {})", settings.api_addr, settings.tls_addr);
  shared->data().with([&](daemon_state::SharedStateData& d) { d.master_token = master_token; });
  daemon_state::PowerCells power;
  // The tabs' resident memory is sampled on a thread of its own, which
  // sleeps while no refresh asks; what it samples is shown at once.
  ResidentSampler::Seams resident_seams;
  resident_seams.arrived = [shared](const ResidentFigures& figures) { show_resident_figures(*shared, figures); };
  auto* resident = leak<ResidentSampler>(std::move(resident_seams));
  refresh_snapshot(tabs_so_far, respawned ? respawned->active : restore.active_so_far(), settings.default_bg_color,
                   *shared, power, false, resident);

  ApiListenerConfig api;
  api.addr = settings.api_addr;
  api.read_only = read_only;
  api.shared = shared;
  api.token_dir = api_token_path(state_root).parent_path();
  // Clients of this home find the daemon by api.url: a read-only copy
  // writes it only when no daemon runs here.
  if (read_only && instance_lock_held(state_root)) {
    api.write_api_url = false;
    QV_INFO(kLogTarget, "{}", kGuestKeepsApiUrl);
  }
  api.default_bg_color = settings.default_bg_color;
  api.max_connections = shares.max_connections;
  api.max_relay_forwarders = shares.max_relay_forwarders;
  api.closings = std::make_shared<api_http::ListenerClosings>();
  // Nothing of this process enters a tab's folder: the file routes, the
  // box counts and the sweep below have the folder worker's children do it.
  // It lives as long as the process: detached threads reach it.
  box_worker::WorkerLink::Start start_worker;
  if (std::optional<std::string> worker = box_worker::load_program()) {
    start_worker = [program = std::move(*worker)] { return box_worker::start_worker_process(program); };
  }
  const std::shared_ptr<box_worker::BoxWork> box_work =
      *leak<std::shared_ptr<box_worker::BoxWork>>(std::make_shared<box_worker::BoxWork>(std::move(start_worker)));
  // The tabs' shells' folders are looked at, by the reaper program, only
  // when something changed under them; a files route that finds a tab's
  // folder not to be the one its last look confirmed is one such change,
  // and so is a request to a tab whose folder is judged unreachable.
  auto* folder_watch = leak<FolderWatch>(FolderWatch::live_seams(spawn_ctx->reaper_program),
                                         [shared] { daemon_state::wake_main_loop(*shared); });
  box_work->on_held_elsewhere([folder_watch](const lib::FolderIdentity& held) { folder_watch->identity_differs(held); });
  box_work->on_unreachable_asked([folder_watch](const std::string& tab) { folder_watch->refused(tab); });
  api.box_work = box_work.get();
  api.box_board = std::make_shared<api_ws::BoxCountBoard>(box_work);
  if (auto st = start_plain_api_listener(api); !st) fatal_thread_spawn(st.error().message);
  std::optional<std::pair<std::string, std::string>> user_pair;
  if (settings.tls_cert_path && settings.tls_key_path) user_pair.emplace(*settings.tls_cert_path, *settings.tls_key_path);
  ApiListenerConfig tls_api = api;
  tls_api.addr = settings.tls_addr;
  start_tls_listener(std::move(tls_api), master_token, user_pair, settings.tls_client_ca_path, state_root);
  // The saved folders are swept only now, off this thread: one that never
  // answers holds no answer and no stop.
  start_upload_leftover_sweep(std::move(inbox_folders),
                              [box_work](const std::string& cwd) { return box_work->sweep(cwd); });
  // Only now are the saved screen texts read, measured and put in the
  // stores, each by its tab's reader: the first answer never waits for them.
  restore.let_texts_be_read();
  // The metering tables of the tabs back so far load now, the rest's a
  // slice at a time.
  restore.let_tables_load();

  if (!respawned) {
    while (!restore.run_until(std::chrono::steady_clock::now() + kRestoreSlice)) {
      if (stopping.load()) {
        restore.stop();
        break;
      }
      refresh_snapshot(restore.tabs(), restore.active_so_far(), settings.default_bg_color, *shared, power, false,
                       resident);
    }
    auto finished = restore.finish();  // tabs are back: it cannot fail
    if (!finished) return finished.error();
    respawned = std::move(*finished);
    refresh_snapshot(respawned->tabs, respawned->active, settings.default_bg_color, *shared, power, false,
                     resident);
  }
  sweep::start_sweep(read_only);
  power::start_power_sampler(power);

  // The main loop's state lives as long as the process: detached threads
  // (listeners, tab readers) may reach what it shares while the process ends.
  auto* loop = leak<MainLoop>();
  loop->tabs = std::move(respawned->tabs);
  loop->active = respawned->active;
  loop->shared = shared;
  loop->power = power;
  loop->default_color = settings.default_bg_color;
  loop->groups = groups;
  loop->resident = resident;
  loop->read_only = read_only;
  static_cast<TabStartSettings&>(loop->step) = start;
  loop->step.master_token = [shared] {
    return shared->data().with([](daemon_state::SharedStateData& d) { return d.master_token; });
  };
  loop->step.state_root = state_root;
  loop->step.config_root = config_root;

  auto* writer = leak<lib::StateWriterSender>(lib::spawn_state_writer());
  PersistenceInputs persistence;
  persistence.state_root = state_root;
  persistence.home_local_root = home_local_root;
  persistence.config_root = config_root;
  persistence.state_writer = writer;
  persistence.power = loop->power;
  persistence.read_only = read_only;
  persistence.unspawned = std::move(respawned->unspawned);
  persistence.waiting_moves = restored_files.waiting_moves_of(loop->tabs);
  persistence.known_tabs = restored_files.own_files_among(loop->tabs, separated);
  persistence.folder_watch = folder_watch;
  persistence.rewrite_values = read_from_stand_ins;
  loop->hooks = make_persistence_hooks(persistence);
  loop->step.move_tab_files = loop->hooks.move_tab_files;
  loop->step.name_holds_files = loop->hooks.name_holds_files;

  run_main_loop(*loop);
  // Every tab has been stopped and the final save is done. The listeners
  // see the stop on their own poll: they are waited for, a bounded time, so
  // that the answers to requests in flight at the stop (the changes the main
  // loop settled as it stopped among them) reach their clients, and the log
  // tells they closed.
  if (!api.closings->wait(api_http::kListenerClosingWait)) {
    QV_WARN(kLogTarget, "{}", fmt::format(fmt::runtime(kListenersNotClosedWarning), api_http::kListenerClosingWait.count()));
  }
  // What the loop held is left to the process's end rather than destroyed
  // under threads that may still read it.
  return lib::Status::Ok();
}

int daemon_main(bool read_only) {
  lib::read_only_mode().store(read_only);
  if (!read_only && !acquire_instance_lock(lib::state_dir())) {
    std::fputs(std::string(kInstanceLockedMessage).c_str(), stderr);
    std::fflush(stderr);
    return 1;
  }
  // Before any thread starts: each inherits the blocked SIGCHLD and leaves
  // it to the reaper. The logger first, so that a failure is told.
  lib::install_daemon_logger();
  (void)start_orphan_reaping();
  install_signal_handling();
  auto st = run_daemon();
  if (!st) {
    const std::string line = std::string(kErrorPrefix) + st.error().message + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    return 1;
  }
  return 0;
}

}  // namespace quorvane::headless
