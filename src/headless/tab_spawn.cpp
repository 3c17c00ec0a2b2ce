#include "headless/tab_spawn.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <thread>

#include "headless/agent_flags_launch.h"
#include "headless/confining_tables.h"
#include "headless/process_tree.h"
#include "headless/tab_io.h"
#include "headless/tab_state.h"
#include "lib/text.h"
#include "lib/utf8.h"
#include "tab_reaper/command_line.h"

namespace quorvane::headless {
namespace {

constexpr std::string_view kPublicResolver = "1.1.1.1";
// How much of each dropped variable's name the warning repeats.
constexpr std::size_t kDroppedNameShown = 64;
constexpr std::string_view kInvalidSessionFormat =
    "headless: dropping agent session id of tab '{}': not of the form [A-Za-z0-9._:-]{{1,128}}";
constexpr std::string_view kCutNotPossibleFormat =
    "headless: cannot cut the network of tab '{}': no firewall table and no bwrap program";

void log_line(const SpawnContext& ctx, LogLevel level, std::string message) {
  if (ctx.log) ctx.log(level, kLogTarget, message);
}

struct IsolationOutcome {
  bool confining_table = false;  // a cut tab's firewall table is in place
  std::optional<ResolverHandle> resolver;
  // The leaf whose metering table the caller loads (defer_metering), once
  // the program runs inside it.
  std::optional<std::string> deferred_metering;
};

// The tab's first confining table of this kind: as loaded beforehand with
// other tabs' when it was, else loaded now by `load`.
template <typename Load>
bool load_table(const TabSpawnInputs& in, ConfiningTable::Kind kind, Load&& load) {
  if (in.preloaded_table && in.preloaded_table->kind == kind) return in.preloaded_table->loaded;
  return load();
}

void log_net(const SpawnContext& ctx, std::string message) {
  if (ctx.log) ctx.log(LogLevel::Warn, kNetNftLogTarget, message);
}

// The table of a tab that is not cut: its domain allowlist with the DNS
// client, its range allowlist, or metering only. A restriction that cannot
// be enforced in full is narrowed, never dropped: a tab with names but no
// domain table gets the range table (even without ranges), and every
// allowlisted tab left without a table is reported.
void set_up_allowlist(const TabSpawnInputs& in, const SpawnContext& ctx, bool caps, const std::string& cgroup,
                      IsolationOutcome& out) {
  IsolationServices& iso = *ctx.isolation;
  net_policy::NetAllowlist allow = iso.build_effective_allowlist(allow_settings_of(in));
  if (allow.domains.empty() && allow.cidrs.empty()) {
    if (in.defer_metering) {
      out.deferred_metering = cgroup;
    } else {
      (void)iso.nft_apply_metering(in.state.id, cgroup);
    }
    return;
  }
  if (!allow.domains.empty()) {
    std::string why = std::string(kNoAmbientCaps);
    if (caps) {
      const std::vector<std::string> nameservers = iso.host_nameservers();
      if (load_table(in, ConfiningTable::Kind::kDomainAllowlist, [&] {
            return iso.nft_apply_domain_allowlist(in.state.id, cgroup, allow.cidrs, nameservers);
          })) {
        const std::vector<std::string> again = iso.host_nameservers();
        const std::string ns = again.empty() ? std::string(kPublicResolver) : again.front();
        auto handle = iso.spawn_net_resolver(in.state.id, std::move(allow), ns + ":53");
        if (handle.ok()) {
          out.resolver.emplace(std::move(handle).value());
        } else {
          log_line(ctx, LogLevel::Warn,
                   fmt::format(fmt::runtime(kResolverFailedFormat), in.state.name, handle.error().message));
        }
        return;
      }
      why = std::string(kDomainTableRefused);
    }
    log_net(ctx, fmt::format(fmt::runtime(kDomainNotEnforceableFormat), in.state.id, why));
  }
  if (!load_table(in, ConfiningTable::Kind::kRangeAllowlist, [&] {
        return iso.nft_apply_cidr_allowlist(in.state.id, cgroup, allow.cidrs, iso.host_nameservers());
      })) {
    log_net(ctx, fmt::format(fmt::runtime(kAllowlistNotEnforcedFormat), in.state.id, kRangeTableRefused));
  }
}

bool has_allowlist(const TabSpawnInputs& in) {
  return !in.state.net_allow_presets.empty() || !in.state.net_allow_domains.empty() ||
         !in.state.net_allow_cidrs.empty();
}

// The program line with its wrapper: a cut tab without its confining table
// runs in an empty network namespace (none when bwrap is missing: the tab
// cannot be cut); otherwise setpriv drops the daemon's capabilities.
std::optional<ProgramLine> wrapped_line(const TabSpawnInputs& in, IsolationServices& iso, bool confining_table,
                                        ProgramLine line) {
  if (in.state.net_disabled && !confining_table) {
    std::optional<std::string> bwrap = iso.find_bwrap();
    if (!bwrap) return std::nullopt;
    return bwrap_wrap_args(*bwrap, std::move(line));
  }
  if (iso.has_ambient_caps()) {
    if (std::optional<std::string> setpriv = iso.find_setpriv()) return setpriv_wrap_args(*setpriv, std::move(line));
  }
  return line;
}

// A program that cannot join the tab's leaf is matched by none of the tab's
// tables, which name the leaf: they go (with the DNS client that fills one),
// so none is reported holding it, and what is left unenforced is said once.
void fall_back_outside_leaf(const TabSpawnInputs& in, const SpawnContext& ctx, const std::string& cause,
                            IsolationOutcome& isolation) {
  IsolationServices& iso = *ctx.isolation;
  iso.nft_delete_tables(in.state.id);
  isolation.confining_table = false;
  isolation.resolver.reset();
  isolation.deferred_metering.reset();
  log_line(ctx, LogLevel::Warn, fmt::format(fmt::runtime(kOutsideLeafFormat), in.state.name, cause));
  if (!in.state.net_disabled && has_allowlist(in)) {
    log_net(ctx, fmt::format(fmt::runtime(kAllowlistNotEnforcedFormat), in.state.id, kLeafNotJoined));
  }
}

// A started program: below its reaper, or this process's own child.
struct Started {
  pid_t program = -1;
  std::shared_ptr<const tab_reaper::RunningReaper> reaper;
  lib::UniqueFd reports;
};

lib::Result<Started> start_program(const lib::SpawnRequest& req, const SpawnContext& ctx) {
  Started out;
  if (ctx.spawner || !ctx.reaper_program) {
    auto pid = ctx.spawner ? ctx.spawner(req) : lib::spawn_process(req);
    if (!pid) return pid.error();
    out.program = *pid;
    return out;
  }
  auto reaped = lib::spawn_below_reaper(req, tab_reaper::reaper_command(*ctx.reaper_program, ctx.daemon_identity));
  if (!reaped) return reaped.error();
  auto reaper = std::make_shared<tab_reaper::RunningReaper>();
  reaper->pid = reaped->reaper;
  reaper->pidfd = std::move(reaped->reaper_fd);
  out.program = reaped->program;
  out.reaper = std::move(reaper);
  out.reports = std::move(reaped->reports);
  return out;
}

// Where the program is to start, and what the tab keeps meanwhile. The
// folder in `req` is entered by the program's stage below its reaper, once
// it runs on its own (its word then awaited); a seam gets it as it is;
// without a reaper program it is taken out of the request (the program
// starts in the daemon's folder, logged), as nothing else may enter it. A
// folder that did not answer its look, or was taken out, leaves the program
// in the daemon's folder and the tab keeping the one it asked for. None:
// the tab's recorded folder follows its shell from the start.
std::shared_ptr<StartFolder> start_folder_of(const TabSpawnInputs& in, const SpawnContext& ctx,
                                             const std::optional<lib::FolderLook>& folder, lib::SpawnRequest& req) {
  if (!in.state.cwd || in.state.cwd->empty()) return nullptr;
  const bool handed = req.cwd_fd >= 0 || (req.cwd && !req.cwd->empty());
  const bool no_answer = folder && folder->answer == lib::FolderLook::Answer::kNoAnswer;
  if (!no_answer && (!handed || ctx.spawner)) return nullptr;
  auto start = std::make_shared<StartFolder>();
  std::error_code ec;
  start->instead = std::filesystem::current_path(ec);
  if (handed && ctx.reaper_program) return start;  // awaited
  if (handed) {  // no seam, no stage
    log_line(ctx, LogLevel::Warn, fmt::format(fmt::runtime(kFolderNoStageFormat), *in.state.cwd, in.state.name));
    req.cwd.reset();
    req.cwd_fd = -1;
  }
  start->word.store(StartFolder::Word::kNotEntered);
  return start;
}

// A table left by an earlier spawn of the same id never survives: every
// apply replaces the tab's tables in one transaction, and a spawn that loads
// none deletes them. (A separate delete before an apply would cost a second
// firewall commit on every respawn.)
IsolationOutcome set_up_isolation(const TabSpawnInputs& in, const SpawnContext& ctx, bool caps) {
  IsolationServices& iso = *ctx.isolation;
  IsolationOutcome out;
  const std::optional<std::string> cgroup = iso.cgroup_tab_dir(in.state.id);
  if (cgroup && !in.state.net_disabled) {
    set_up_allowlist(in, ctx, caps, *cgroup, out);
    return out;
  }
  if (cgroup && caps) {
    out.confining_table =
        load_table(in, ConfiningTable::Kind::kNetOff, [&] { return iso.nft_apply_net_off(in.state.id, *cgroup); });
    return out;
  }
  iso.nft_delete_tables(in.state.id);
  if (!cgroup && !in.state.net_disabled && has_allowlist(in)) {
    log_net(ctx, fmt::format(fmt::runtime(kAllowlistNotEnforcedFormat), in.state.id, kNoControlGroup));
  }
  return out;
}

}  // namespace

std::optional<LaunchedProgram> launch_tab_program(TabSpawnInputs& in, const SpawnContext& ctx) {
  IsolationServices& iso = *ctx.isolation;
  FlagAgentLaunch flag_agents;
  AgentLaunchServices& agents = ctx.agents != nullptr ? *ctx.agents : flag_agents;
  LaunchedProgram out;

  // The working directory, looked into by a look that holds the spawn
  // kFolderAnswerBound at most, unless the caller looked already.
  std::optional<lib::FolderLook> folder;
  folder.swap(in.folder);
  if (!folder && in.state.cwd && !in.state.cwd->empty() && ctx.folders) {
    folder = ctx.folders->look(*in.state.cwd, kFolderAnswerBound);
  }
  if (folder && folder->answer == lib::FolderLook::Answer::kNoAnswer) {
    log_line(ctx, LogLevel::Warn,
             fmt::format(fmt::runtime(kFolderNoAnswerFormat), in.state.cwd.value_or(std::string()), in.state.name,
                         std::chrono::duration<double>(kFolderAnswerBound).count()));
  }

  // SSH agent.
  bool started_agent = false;
  if (in.state.ssh_agent) {
    if (std::optional<std::string> sock = iso.ssh_agent_start(in.state.id, in.state.ssh_agent->key)) {
      in.env.insert_or_assign(std::string(kEnvSshAuthSock), lib::utf8_lossy(*sock));
      started_agent = true;
    }
  }

  // Shell and launch line. A session id is pasted into command lines, so
  // one of another form is dropped here.
  if (in.state.agent_session_id && !valid_agent_session_id(*in.state.agent_session_id)) {
    log_line(ctx, LogLevel::Warn, fmt::format(fmt::runtime(kInvalidSessionFormat), in.state.name));
    in.state.agent_session_id.reset();
  }
  out.agent_session_id = in.state.agent_session_id;
  const ShellChoice shell = choose_shell(ctx.shell_exists);
  const bool plan = in.state.agent_plan_mode.value_or(false);
  std::optional<std::vector<std::string>> agent_args;
  if (in.state.agent_kind && in.state.agent_session_id && !ctx.read_only_mode) {
    std::optional<std::string> exec_name;
    if (shell.bash_like) exec_name = in.state.name;
    agent_args = agent_launch_args(*in.state.agent_kind, *in.state.agent_session_id, plan, exec_name, agents);
  }
  const bool have_agent_args = agent_args.has_value();
  LaunchLine launch = compose_launch_line(shell, agent_args, in.env, in.state.colors_enabled, ctx.clear_env);

  // Isolation.
  const bool caps = iso.has_ambient_caps();
  IsolationOutcome isolation = set_up_isolation(in, ctx, caps);
  // The leaf the program joins before its first instruction, so that its
  // firewall table and limits hold everything it will ever start.
  lib::UniqueFd leaf;
  std::optional<std::string> outside_leaf;  // why the leaf cannot be joined
  if (iso.cgroup_tab_dir(in.state.id)) {
    auto opened = iso.cgroup_open_tab_procs(in.state.id);
    if (opened.ok()) {
      leaf = std::move(opened).value();
    } else {
      outside_leaf = opened.error().message;
    }
  }
  if (outside_leaf) fall_back_outside_leaf(in, ctx, *outside_leaf, isolation);
  const ProgramLine bare{launch.program, launch.args};
  std::optional<ProgramLine> wrapped = wrapped_line(in, iso, isolation.confining_table, bare);

  auto fail = [&](const std::string& reason) -> std::optional<LaunchedProgram> {
    log_line(ctx, LogLevel::Warn, fmt::format(fmt::runtime(kSpawnFailedFormat), in.state.name, reason));
    isolation.resolver.reset();  // releasing the handle stops the DNS client
    if (started_agent) iso.ssh_agent_stop(in.state.id);
    return std::nullopt;
  };
  auto cut_not_possible = [&] {
    log_line(ctx, LogLevel::Warn, fmt::format(fmt::runtime(kCutNotPossibleFormat), in.state.name));
    return fail("network cut not possible");
  };
  if (!wrapped) return cut_not_possible();
  ProgramLine line = std::move(*wrapped);

  // The program on a new pseudo-terminal.
  const lib::WinSize size{in.rows, in.cols, static_cast<std::uint16_t>(in.cols * kCellWidthPx),
                          static_cast<std::uint16_t>(in.rows * kCellHeightPx)};
  auto pty = lib::open_pty(size);
  if (!pty.ok()) return fail(pty.error().message);
  lib::SpawnRequest req;
  req.program = line.program;
  req.args = line.args;
  req.cwd = in.state.cwd;
  if (folder) {
    // Entered by its descriptor, never by walking the path again; one that
    // cannot be entered (or did not answer) is not tried again.
    req.cwd.reset();
    if (folder->answer == lib::FolderLook::Answer::kEntered && folder->dir) {
      req.cwd_fd = folder->dir->get();
      if (folder->path && folder->identity) out.entered_folder.emplace(*folder->path, *folder->identity);
    }
  }
  out.start_folder = start_folder_of(in, ctx, folder, req);
  req.clear_env = launch.clear_env;
  for (const auto& [k, v] : launch.env) req.env.emplace_back(k, v);
  req.pty_slave = pty->slave.get();
  req.cgroup_procs_fd = leaf.get();
  auto started = start_program(req, ctx);
  if (!started.ok() && lib::spawn_refused_entering_group(started.error())) {
    // Nothing ran: the program starts again outside the leaf, confined by
    // what holds without it.
    fall_back_outside_leaf(in, ctx, started.error().message, isolation);
    wrapped = wrapped_line(in, iso, isolation.confining_table, bare);
    if (!wrapped) return cut_not_possible();
    line = std::move(*wrapped);
    req.program = line.program;
    req.args = line.args;
    req.cgroup_procs_fd = -1;
    started = start_program(req, ctx);
  }
  if (!started.ok() && lib::spawn_refused_as_too_large(started.error())) {
    // User variables the kernel will not pass on never keep a tab (or the
    // daemon) from starting: it starts without them, and says which.
    std::vector<std::string> dropped = drop_user_env(in.env, in.state.tab_env);
    if (!dropped.empty()) {
      for (std::string& name : dropped) name = lib::truncate_chars(name, kDroppedNameShown);
      log_line(ctx, LogLevel::Warn,
               fmt::format(fmt::runtime(kUserEnvDroppedFormat), in.state.name, started.error().message,
                           fmt::join(dropped, ", ")));
      launch.env = compose_launch_line(shell, agent_args, in.env, in.state.colors_enabled, ctx.clear_env).env;
      req.env.clear();
      for (const auto& [k, v] : launch.env) req.env.emplace_back(k, v);
      started = start_program(req, ctx);
    }
  }
  pty->slave.reset();  // the child holds the terminal; the reader sees the end when it exits
  leaf.reset();        // the program has joined the leaf, or never will
  if (!started.ok()) return fail(started.error().message);
  const pid_t pid = started->program;
  if (isolation.deferred_metering) in.defer_metering(*isolation.deferred_metering);

  // Start-up text: an agent tab that could not be launched directly gets
  // its resume command typed into its shell.
  if (!have_agent_args && in.state.agent_kind && !ctx.read_only_mode) {
    out.startup_text = agent_resume_command(*in.state.agent_kind, in.state.agent_session_id.value_or(std::string()), plan);
  }

  out.child_pid = pid;
  out.reaper = std::move(started->reaper);
  out.reaper_reports = std::move(started->reports);
  out.pty_master = std::move(pty->master);
  out.size = size;
  out.line = std::move(line);
  out.clear_env = launch.clear_env;
  out.env = std::move(launch.env);
  out.resolver = std::move(isolation.resolver);
  return out;
}

}  // namespace quorvane::headless

namespace quorvane::headless {
namespace {

// A started program whose tab could not be completed: its terminal's master
// side is already closed (it gets its hang-up); reap it (or its reaper, which
// ends with it) off this thread.
void release_child(const LaunchedProgram& launched) {
  const pid_t pid = launched.reaper ? launched.reaper->pid : launched.child_pid;
  if (pid <= 0) return;
  try {
    std::thread([pid] { lib::wait_child(pid, false); }).detach();
  } catch (...) {
    (void)lib::wait_child(pid, true);
  }
}

}  // namespace

std::optional<Tab> spawn_tab(TabSpawnInputs in, const SpawnContext& ctx) {
  std::optional<LaunchedProgram> launched = launch_tab_program(in, ctx);
  if (!launched) return std::nullopt;
  const pid_t child = launched->child_pid;
  std::shared_ptr<const tab_reaper::RunningReaper> reaper = launched->reaper;
  // Read before its reader thread exists, which reaps it: the number is
  // still the program's.
  const std::optional<std::uint64_t> child_start =
      reaper ? std::nullopt : start_time_of(agent_probe::live_proc(), child);

  // Terminal and its listener, whose slot the event loop fills below.
  auto slot = std::make_shared<EventProxySlot>();
  auto terminal = std::make_shared<term::SharedTerminal>(in.cols, in.rows, std::make_shared<TabEventProxy>(slot),
                                                         term::kDefaultScrollback);
  // Output store: a rebuilt tab's own, else a new one.
  const bool goes_on = in.ring && in.ring->usable();
  pty_ring::PtyRingHandle ring = goes_on ? in.ring : pty_ring::make_shared_ring(pty_ring::kTabRingCapacity);
  CarriedText carried = std::move(in.carried);
  std::function<void()> before_first_read;
  if (!carried.ready()) {
    // Read, cut and put in a new store by the tab's own reader, before it
    // reads the program's first byte (or by a rebuild that comes first).
    if (!goes_on) {
      before_first_read = [carried, ring] {
        carried.wait_for_gate();
        carried.put_in_store_once(*ring);
      };
    }
  } else if (const std::string* text = carried.read()) {
    // Carried no further than the terminal keeps it.
    const std::string_view kept = last_rows(*text, carried_text_bound(in.cols, in.rows));
    if (kept.size() != text->size()) carried = CarriedText(std::string(kept));
    // A new store begins with it, as the terminal will show it, before the
    // program's first byte: a viewer replaying the store sees what the tab
    // shows.
    if (!goes_on) carried.put_in_store_once(*ring);
  }
  // A store that goes on holds what the tab showed before: its carried text.
  if (goes_on) carried.mark_in_store();

  // Event loop on its "PTY reader" thread.
  auto prepared = prepare_event_loop();
  if (!prepared.ok()) {
    log_line(ctx, LogLevel::Warn, fmt::format(fmt::runtime(kSpawnFailedFormat), in.state.name, prepared.error().message));
    launched->pty_master.reset();
    release_child(*launched);
    return std::nullopt;
  }
  {
    std::lock_guard<std::mutex> g(slot->mu);
    slot->sender = prepared->sender;
  }
  EventLoopParts parts;
  parts.pty_master = std::move(launched->pty_master);
  parts.child_pid = child;
  parts.reaper = reaper;
  parts.reaper_reports = std::move(launched->reaper_reports);
  parts.on_stage_word = [word = StageWordContext{launched->start_folder, in.state.name,
                                                 in.state.cwd.value_or(std::string()), launched->line.program,
                                                 ctx.log}](const lib::ReaperReport& r) { take_stage_word(r, word); };
  parts.terminal = terminal;
  parts.ring = ring;
  parts.log = ctx.log;
  parts.before_first_read = std::move(before_first_read);
  parts.trace_enabled = ctx.trace_enabled ? ctx.trace_enabled
                                           : std::function<bool()>([] {
                                               return daemon_log_enabled(LogLevel::Trace, kInputLagTarget);
                                             });
  // From here on the old reader's bytes stay out of the store.
  if (goes_on) (void)ring->with([&](pty_ring::PtyRing& r) { parts.ring_writer = r.claim_writer(); });
  const std::uint64_t writer = parts.ring_writer;
  if (lib::Status st = run_event_loop_thread(prepared->channel, std::move(parts)); !st) {
    log_line(ctx, LogLevel::Warn, fmt::format(fmt::runtime(kSpawnFailedFormat), in.state.name, st.error().message));
    if (goes_on) (void)ring->with([&](pty_ring::PtyRing& r) { r.release_writer(writer); });
    release_child(*launched);
    return std::nullopt;
  }

  // The record.
  Tab tab;
  apply_tab_state(tab, std::move(in.state));
  tab.carried_text = std::move(carried);
  // The id as validated by the launch: an invalid one was dropped.
  tab.agent_session_id.reset();
  if (launched->agent_session_id) tab.agent_session_id = daemon_state::make_shared_text(*launched->agent_session_id);
  tab.terminal = std::move(terminal);
  tab.event_loop = prepared->sender;
  tab.event_proxy_slot = std::move(slot);
  tab.heartbeat_ms = ring->heartbeat_ms();
  tab.viewers = ring->viewers();
  tab.output_end = ring->output_end();
  tab.ring = std::move(ring);
  tab.resolver = std::move(launched->resolver);
  tab.startup_text = std::move(launched->startup_text);
  tab.output_crc = in.output_crc;
  tab.spawned_at = std::chrono::steady_clock::now();
  tab.child_pid = child;
  tab.child_start_time = child_start;
  tab.reaper = std::move(reaper);
  tab.start_folder = std::move(launched->start_folder);
  // The folder the look before the start confirmed is the shell's until
  // something changes: no look is needed to take it.
  if (launched->entered_folder) {
    tab.folder_check.seed(child, launched->entered_folder->first, launched->entered_folder->second);
  }
  return tab;
}

std::string live_master_token(const TabStartSettings& settings) {
  return settings.master_token ? settings.master_token() : std::string();
}

TabSpawnInputs new_tab_inputs(std::string name, const TabStartSettings& settings, std::string id) {
  TabSpawnInputs in;
  in.state = new_tab_state();
  if (!id.empty()) in.state.id = std::move(id);
  in.state.name = std::move(name);
  in.state.net_allow_presets = settings.default_allow.presets;
  in.state.net_allow_domains = settings.default_allow.domains;
  in.state.net_allow_cidrs = settings.default_allow.cidrs;
  in.env = tab_base_env(in.state.id, settings.api_url, live_master_token(settings), {}, live_relay_env());
  in.cols = settings.default_cols;
  in.rows = settings.default_rows;
  return in;
}

std::optional<Tab> start_tab(TabSpawnInputs in, const TabStartSettings& settings) {
  if (settings.spawn_tab) return settings.spawn_tab(std::move(in));
  if (settings.spawn) return spawn_tab(std::move(in), *settings.spawn);
  return std::nullopt;
}

}  // namespace quorvane::headless
