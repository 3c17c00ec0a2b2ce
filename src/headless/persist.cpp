#include "headless/persist.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "agent_probe/process_tree.h"
#include "agent_probe/transcript_location.h"
#include "headless/log_sink.h"
#include "headless/read_saved_tabs.h"
#include "headless/shell_folder.h"
#include "headless/tab_state.h"
#include "lib/file_io.h"
#include "lib/log.h"
#include "lib/paths.h"
#include "lib/state_file.h"
#include "lib/tab_file_moves.h"
#include "lib/unix_time.h"
#include "lib/utf8.h"
#include "lib/zlib_util.h"
#include "model/json_record.h"
#include "storage/per_tab_files.h"

namespace quorvane::headless {
namespace fs = std::filesystem;
using daemon_state::text_of;

namespace {

constexpr char kFinalSaveThreadName[] = "qv-final-save";
constexpr char kFinalTextNotSaved[] = "final save: the text of tab {} was not saved: {}";

double hours_between(Instant from, Instant to) {
  if (to <= from) return 0;
  return std::chrono::duration<double, std::ratio<3600>>(to - from).count();
}

// Queues a write; a gone writer drops it (false).
bool queue(PersistContext& ctx, lib::StateJob job) {
  return ctx.writer && ctx.writer->send(std::move(job));
}

// The active period of the active tab.
void account_active_time(PersistContext& ctx, std::vector<Tab>& tabs, std::size_t active, Instant now) {
  if (active >= tabs.size()) return;
  Tab& tab = tabs[active];
  const bool recent = tab.last_input_at && (*tab.last_input_at > now || now - *tab.last_input_at < kActiveInputWindow);
  if (!recent) {
    if (tab.active_since) {
      if (now > *tab.active_since) tab.active_time += now - *tab.active_since;
      tab.active_since.reset();
    }
  } else if (!tab.active_since) {
    tab.last_used_at = ctx.probes.wall_ms();
    tab.active_since = now;
  }
}

// Each tab's power reading times the time elapsed since the last
// accounting (the nominal interval for the first).
void account_energy(PersistContext& ctx, std::vector<Tab>& tabs, Instant now) {
  const double hours = ctx.last_energy_at ? hours_between(*ctx.last_energy_at, now)
                                          : std::chrono::duration<double, std::ratio<3600>>(kNominalPersistInterval).count();
  ctx.last_energy_at = now;
  ctx.power.tab_watts->with([&](const std::vector<daemon_state::PowerReading>& watts) {
    for (std::size_t i = 0; i < tabs.size() && i < watts.size(); ++i) {
      if (watts[i].watts) tabs[i].energy_wh += *watts[i].watts * hours;
    }
  });
}

// What the looks found and what changed since the last pass, told to each
// tab's check: a verdict, a recheck or a files request to the tab it
// concerns, the rest to all.
void take_folder_news(PersistContext& ctx, std::vector<Tab>& tabs, Instant now) {
  if (!ctx.probes.folder_news) return;
  FolderNews news = ctx.probes.folder_news();
  if (news.empty()) return;
  if (!news.verdicts.empty() || !news.rechecks.empty() || !news.refused.empty()) {
    std::map<std::string, Tab*, std::less<>> by_id;
    for (Tab& tab : tabs) by_id.emplace(text_of(tab.id), &tab);
    const auto tab_of = [&](const std::string& id) -> FolderCheck* {
      auto it = by_id.find(id);
      return it == by_id.end() ? nullptr : &it->second->folder_check;
    };
    for (const FolderVerdict& v : news.verdicts) {
      if (FolderCheck* check = tab_of(v.tab)) check->take(v);
    }
    for (const FolderNews::Recheck& r : news.rechecks) {
      if (FolderCheck* check = tab_of(r.tab)) check->recheck(r.program, r.text, r.seq);
    }
    for (const std::string& id : news.refused) {
      if (FolderCheck* check = tab_of(id)) check->refused(now);
    }
  }
  for (Tab& tab : tabs) {
    if (!news.mounts.empty()) tab.folder_check.mounts_changed(news.mounts);
    for (const lib::FolderIdentity& held : news.mismatches) tab.folder_check.identity_differs(held);
    for (const FolderNews::Released& r : news.released) tab.folder_check.released(r.program, r.text);
  }
}

// The shells' working directories. A tab whose program is not (yet) in
// the folder it asked for keeps that one until its shell moves elsewhere
// of its own accord: the daemon's folder it runs in meanwhile is never
// recorded (start_folder.h). Nor is a folder whose path does not lead to it
// (removed under its shell, on a mount detached or put over), nor a new
// path no look has confirmed yet, nor one read while the tab has no shell
// (its wrapper is starting it): the tab keeps its last good one
// (tab_folder_now, folder_check.h). The looks this pass asks for are handed
// over together at its end; their verdicts come at a later pass.
void track_working_dirs(PersistContext& ctx, std::vector<Tab>& tabs, Instant now) {
  const agent_probe::ProcFs& proc = ctx.probes.proc ? *ctx.probes.proc : agent_probe::live_proc();
  const bool looks = static_cast<bool>(ctx.probes.ask_folders);
  take_folder_news(ctx, tabs, now);
  std::vector<FolderAsk> asks;
  for (Tab& tab : tabs) {
    const pid_t program = tab.child_pid;
    const FolderCheck::Ask ask = [&](pid_t shell_of, const std::string& text, std::uint64_t seq, AskWhy why) {
      std::optional<std::string> link = shell_folder_link(proc, shell_of);
      if (!link) return false;
      asks.push_back(FolderAsk{std::string(text_of(tab.id)), shell_of, text, std::move(*link), seq, why});
      return true;
    };
    FolderLeadsThere leads_there;
    if (looks) {
      leads_there = [&](const fs::path& read) {
        return tab.folder_check.leads_there(program, read.string(), ask, now);
      };
    }
    const auto dir = tab_folder_now(proc, program, leads_there);
    if (tab.start_folder) {
      if (keeps_asked_folder(*tab.start_folder, dir)) continue;
      tab.start_folder.reset();
    }
    if (!dir) continue;
    if (tab.cwd && lib::same_path_components(fs::path(*tab.cwd), *dir)) continue;
    tab.cwd = dir->string();
    tab.cwd_text = daemon_state::make_shared_text(lib::utf8_lossy(dir->string()));
  }
  if (!asks.empty()) ctx.probes.ask_folders(std::move(asks));
  if (looks && ctx.probes.follow_folders) {
    std::vector<std::string> followed;
    followed.reserve(tabs.size());
    for (const Tab& tab : tabs) tab.folder_check.followed(followed);
    std::sort(followed.begin(), followed.end());
    followed.erase(std::unique(followed.begin(), followed.end()), followed.end());
    if (followed != ctx.followed_folders) {
      ctx.followed_folders = followed;
      ctx.probes.follow_folders(std::move(followed));
    }
  }
}

// The agents' token counters: each changed one joins the step's writes.
void scan_tokens(PersistContext& ctx, std::vector<Tab>& tabs, Instant now, std::vector<lib::PerTabWrite>& writes) {
  const bool due = ctx.last_token_scan.with([&](std::optional<Instant>& last) {
    const bool d = !last || now < *last || now - *last >= kTokenScanInterval;
    if (d) last = now;
    return d;
  });
  for (Tab& tab : tabs) {
    const std::uint64_t end = tab.output_end ? tab.output_end->load() : 0;
    if (tab.agent_kind) {
      if (!due && end == tab.token_scan_mark) continue;
    } else if (!due) {
      continue;
    }
    tab.token_scan_mark = end;
    std::optional<std::uint32_t> agent = tab.agent_pid;
    if (!agent) agent = ctx.probes.find_agent(tab.child_pid);
    if (!agent) continue;
    const auto transcript = ctx.probes.find_transcript(*agent);
    if (!transcript) continue;
    const auto text = lib::read_whole_file(agent_counter_path(*transcript));
    if (!text) continue;
    const auto counters = agent_counters_from_text(*text);
    if (!counters) continue;
    const std::pair<std::uint64_t, std::uint64_t> pair{counters->input, counters->output};
    if (tab.tokens_saved == pair) continue;
    tab.tokens_saved = pair;
    writes.push_back({lib::PerTabKind::Tokens, files_name_of(ctx, text_of(tab.id), text_of(tab.name)),
                      storage::tokens_state_text(*counters)});
  }
}

void publish_pids(PersistContext& ctx, const std::vector<Tab>& tabs) {
  std::vector<std::uint32_t> pids;
  pids.reserve(tabs.size());
  for (const Tab& tab : tabs) pids.push_back(static_cast<std::uint32_t>(tab.child_pid));
  ctx.power.tab_pids->with([&](std::vector<std::uint32_t>& cell) { cell = std::move(pids); });
}

}  // namespace

PersistProbes live_persist_probes() {
  PersistProbes p;
  p.now = [] { return std::chrono::steady_clock::now(); };
  p.wall_ms = lib::unix_millis_now;
  p.proc = &agent_probe::live_proc();
  p.find_agent = [](pid_t shell) -> std::optional<std::uint32_t> {
    if (shell <= 0) return std::nullopt;
    return agent_probe::find_agent_process(static_cast<std::uint32_t>(shell));
  };
  p.find_transcript = [](std::uint32_t agent) -> std::optional<fs::path> {
    auto found = agent_probe::find_agent_transcript(agent);
    if (!found) return std::nullopt;
    return found->path;
  };
  p.export_all = [](const std::shared_ptr<term::SharedTerminal>& terminal, const CarriedText& carried) {
    return text_a_tab_saves(terminal, carried);
  };
  return p;
}

model::SavedState saved_state_of(const std::vector<Tab>& tabs, std::size_t active) {
  model::SavedState state;
  state.tabs.reserve(tabs.size());
  for (const Tab& tab : tabs) state.tabs.push_back(tab_state_of(tab));
  state.active = active;
  state.windowed = false;
  return state;
}

fs::path agent_counter_path(const fs::path& transcript) {
  fs::path out = transcript;
  out.replace_extension();
  out += kAgentCounterExtension;
  return out;
}

std::optional<model::TokenUsage> agent_counters_from_text(std::string_view text) {
  auto value = model::parse_json_value(text);
  if (!value) return std::nullopt;
  model::TokenUsage usage;
  if (!value->is_object()) return usage;
  auto member = [&](const char* key) -> std::uint64_t {
    auto it = value->find(key);
    if (it == value->end() || !it->is_number_unsigned()) return 0;
    return it->get<std::uint64_t>();
  };
  usage.input = member("input");
  usage.output = member("output");
  return usage;
}

std::string files_name_of(const PersistContext& ctx, std::string_view tab_id, const std::string& name) {
  for (const TabFileMove& m : ctx.unlisted_moves) {
    if (m.tab_id == tab_id) return m.move.from;
  }
  return name;
}

std::vector<TabFileMove> moves_after(std::vector<TabFileMove> earlier, const std::vector<TabFileMove>& moves) {
  for (const TabFileMove& m : moves) {
    const auto it =
        std::find_if(earlier.begin(), earlier.end(), [&](const TabFileMove& e) { return e.tab_id == m.tab_id; });
    if (it != earlier.end()) {
      it->move.to = m.move.to;
    } else {
      earlier.push_back(m);
    }
  }
  std::erase_if(earlier, [](const TabFileMove& m) {
    return lib::sanitize_file_key(m.move.from) == lib::sanitize_file_key(m.move.to);
  });
  return earlier;
}

namespace {

constexpr char kMoveWaits[] = "state: the files of tab {} stay under the name {} for now and move to {} once they "
                              "can: {}";
constexpr char kNameHeld[] = "another tab's files are under that name";

// The names the files of the saved tabs that could not be started lie
// under.
std::vector<std::string> unspawned_names(const PersistContext& ctx) {
  std::vector<std::string> out;
  for (const model::OrderedJsonValue& v : ctx.unspawned) {
    if (std::optional<std::string> name = model::files_name_in(v)) out.push_back(std::move(*name));
  }
  return out;
}

// The tabs new since the last call (PersistContext::known_tabs), now
// known, and the names their files go to.
struct NewTabs {
  std::vector<std::string> ids;
  std::vector<std::string> names;
};

NewTabs take_new_tabs(PersistContext& ctx, const std::vector<Tab>& tabs) {
  NewTabs out;
  if (!ctx.known_tabs) {
    ctx.known_tabs.emplace();
    for (const Tab& tab : tabs) ctx.known_tabs->insert(text_of(tab.id));
  }
  std::set<std::string> live;
  for (const Tab& tab : tabs) {
    std::string id = text_of(tab.id);
    if (!ctx.known_tabs->contains(id)) {
      out.names.push_back(files_name_of(ctx, id, text_of(tab.name)));
      out.ids.push_back(id);
    }
    live.insert(std::move(id));
  }
  *ctx.known_tabs = std::move(live);
  return out;
}

// Clears what closed tabs left under the new tabs' names, here, while no
// output-saver write is in progress; output batches made before write
// nothing more.
void clear_for_new_tabs(const std::filesystem::path& state_root, const std::shared_ptr<OutputFileGate>& gate,
                        lib::Guarded<std::set<std::string>>& clearing, const NewTabs& fresh) {
  const auto clear = [&] { lib::clear_left_files(state_root, fresh.names); };
  if (gate) {
    gate->rename(clear);
  } else {
    clear();
  }
  clearing.with([&](std::set<std::string>& ids) {
    for (const std::string& id : fresh.ids) ids.erase(id);
  });
}

// The same on the state writer, ahead of every write queued after it (here
// when there is no writer).
void queue_clearing(PersistContext& ctx, NewTabs fresh) {
  if (fresh.ids.empty()) return;
  ctx.clearing->with([&](std::set<std::string>& ids) { ids.insert(fresh.ids.begin(), fresh.ids.end()); });
  const auto job = [root = ctx.state_root, gate = ctx.output_gate, clearing = ctx.clearing, fresh] {
    clear_for_new_tabs(root, gate, *clearing, fresh);
  };
  if (!queue(ctx, job)) clear_for_new_tabs(ctx.state_root, ctx.output_gate, *ctx.clearing, fresh);
}

// The text of tabs.json as the tabs stand, each tab whose move is not
// among `moving` (indexes of `unlisted_moves`) saying where its files are.
std::string tabs_json_text(const PersistContext& ctx, const std::vector<Tab>& tabs, std::size_t active,
                           const std::vector<std::size_t>& moving = {}) {
  model::SavedState state = saved_state_of(tabs, active);
  for (std::size_t m = 0; m < ctx.unlisted_moves.size(); ++m) {
    if (std::find(moving.begin(), moving.end(), m) != moving.end()) continue;
    const TabFileMove& move = ctx.unlisted_moves[m];
    for (std::size_t i = 0; i < tabs.size(); ++i) {
      if (text_of(tabs[i].id) == move.tab_id) state.tabs[i].files_name = move.move.from;
    }
  }
  return model::saved_state_to_json(state, ctx.unspawned);
}

// Says once per cause why a tab's move waits.
void say_wait(TabFileMove& m, const std::string& cause) {
  if (m.said == cause) return;
  m.said = cause;
  QV_INFO(kLogTarget, kMoveWaits, m.tab_id, m.move.from, m.move.to, cause);
}

enum class ListStep {
  kWritten,     // with the moves made
  kNotWritten,  // no move was made: the list is the caller's to write
  kFailed,      // the list could not be written with the moves (handled)
};

// The moves that can be made, with the list, once the state writer has run
// every job queued before. A move whose file cannot move is held for the
// pass (said once) and the others are made without it.
ListStep move_with_list(PersistContext& ctx, const std::vector<Tab>& tabs, std::size_t active, bool final) {
  // A closed tab's move is gone with it; its files stay where they are.
  std::erase_if(ctx.unlisted_moves, [&](const TabFileMove& m) {
    return std::none_of(tabs.begin(), tabs.end(), [&](const Tab& t) { return text_of(t.id) == m.tab_id; });
  });
  std::set<std::string> held;
  bool flushed = false;
  for (;;) {
    const std::vector<std::size_t> moving = movable_moves(ctx, tabs, held);
    for (std::size_t m = 0; m < ctx.unlisted_moves.size(); ++m) {
      const TabFileMove& move = ctx.unlisted_moves[m];
      if (!held.contains(move.tab_id) && std::find(moving.begin(), moving.end(), m) == moving.end()) {
        say_wait(ctx.unlisted_moves[m], kNameHeld);
      }
    }
    if (moving.empty()) return ListStep::kNotWritten;
    if (!flushed && ctx.writer) lib::flush_state_writer(*ctx.writer);
    flushed = true;
    const std::string text = tabs_json_text(ctx, tabs, active, moving);
    const std::uint32_t crc = lib::crc32(std::string_view(text));
    lib::ListWrite list;
    list.crc = crc;
    list.size = text.size();
    list.write = [&] {
      if (!final) return ctx.tabs_json.write_here(ctx.home_local_root, text);
      ctx.tabs_json.write_now(ctx.home_local_root, text);
      return !ctx.tabs_json.retry_due();
    };
    list.refused = [&](const lib::StateWriteFailure& failure) {
      ctx.tabs_json.refused(ctx.home_local_root, failure, final);
    };
    std::vector<lib::PerTabMove> file_moves;
    for (const std::size_t m : moving) file_moves.push_back(ctx.unlisted_moves[m].move);
    lib::ListedMoves done;
    const auto move = [&] { done = lib::move_per_tab_files_listed(ctx.state_root, file_moves, list); };
    if (ctx.output_gate) {
      ctx.output_gate->rename(move);
    } else {
      move();
    }
    if (done.done == lib::ListedMove::kNotMoved) {
      if (!done.held) return ListStep::kFailed;
      TabFileMove& stuck = ctx.unlisted_moves[moving[*done.held]];
      say_wait(stuck, done.cause);
      held.insert(stuck.tab_id);
      continue;
    }
    // A tab a file of which was set apart writes its values anew.
    for (const std::size_t i : done.not_arrived) {
      if (i < moving.size()) ctx.rewrite_values.insert(ctx.unlisted_moves[moving[i]].tab_id);
    }
    // Made (or nothing of them to move): they wait no more.
    std::vector<TabFileMove> left;
    for (std::size_t m = 0; m < ctx.unlisted_moves.size(); ++m) {
      if (std::find(moving.begin(), moving.end(), m) == moving.end()) left.push_back(ctx.unlisted_moves[m]);
    }
    ctx.unlisted_moves = std::move(left);
    if (done.done == lib::ListedMove::kNoFileMoved) return ListStep::kNotWritten;
    ctx.last_tabs_json_crc = crc;
    return ListStep::kWritten;
  }
}

}  // namespace

bool name_holds_files(const PersistContext& ctx, const std::vector<Tab>& tabs, std::string_view name) {
  const std::string key = lib::sanitize_file_key(name);
  for (const Tab& tab : tabs) {
    if (lib::sanitize_file_key(files_name_of(ctx, text_of(tab.id), text_of(tab.name))) == key) return true;
  }
  for (const std::string& n : unspawned_names(ctx)) {
    if (lib::sanitize_file_key(n) == key) return true;
  }
  return false;
}

std::vector<std::size_t> movable_moves(const PersistContext& ctx, const std::vector<Tab>& tabs,
                                       const std::set<std::string>& held) {
  const std::vector<TabFileMove>& moves = ctx.unlisted_moves;
  std::vector<bool> in(moves.size());
  for (std::size_t m = 0; m < moves.size(); ++m) in[m] = !held.contains(moves[m].tab_id);
  const std::vector<std::string> fixed = unspawned_names(ctx);
  // Leaving a move out keeps its tab's files where they are, which may hold
  // another move's name: go on until nothing more is left out.
  for (bool changed = true; changed;) {
    changed = false;
    std::set<std::string> stay;  // the keys of names files stay under
    for (const std::string& n : fixed) stay.insert(lib::sanitize_file_key(n));
    for (const Tab& tab : tabs) {
      const std::string id = text_of(tab.id);
      const auto it = std::find_if(moves.begin(), moves.end(), [&](const TabFileMove& m) { return m.tab_id == id; });
      if (it != moves.end() && in[static_cast<std::size_t>(it - moves.begin())]) continue;
      stay.insert(lib::sanitize_file_key(files_name_of(ctx, id, text_of(tab.name))));
    }
    std::set<std::string> taken;  // the keys the moves kept so far go to
    for (std::size_t m = 0; m < moves.size(); ++m) {
      if (!in[m]) continue;
      const std::string key = lib::sanitize_file_key(moves[m].move.to);
      if (stay.contains(key) || !taken.insert(key).second) {
        in[m] = false;
        changed = true;
      }
    }
  }
  std::vector<std::size_t> out;
  for (std::size_t m = 0; m < moves.size(); ++m) {
    if (in[m]) out.push_back(m);
  }
  return out;
}

void move_renamed_tab_files(PersistContext& ctx, const std::vector<TabFileMove>& moves,
                            const std::vector<Tab>& tabs, std::size_t active) {
  ctx.unlisted_moves = moves_after(std::move(ctx.unlisted_moves), moves);
  if (ctx.read_only) return;
  // A tab new since the last save has nothing under its first name but
  // what a closed tab left there: that goes first, never with it.
  queue_clearing(ctx, take_new_tabs(ctx, tabs));
  if (ctx.unlisted_moves.empty()) return;
  // A list no move went with is written by the next save.
  (void)move_with_list(ctx, tabs, active, false);
}

std::size_t final_save_worker_count() { return restore_worker_count(); }

std::vector<std::vector<std::size_t>> output_file_groups(const fs::path& state_root,
                                                         const std::vector<std::string>& names) {
  std::vector<std::vector<std::size_t>> groups;
  std::map<fs::path, std::size_t> group_of;  // output file -> its group
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto [it, added] = group_of.emplace(lib::output_state_path(state_root, names[i]), groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  return groups;
}

void save_final_outputs(const PersistContext& ctx, const std::vector<Tab>& tabs) {
  std::vector<std::string> names;
  names.reserve(tabs.size());
  for (const Tab& tab : tabs) names.push_back(files_name_of(ctx, text_of(tab.id), text_of(tab.name)));
  const std::vector<std::vector<std::size_t>> groups = output_file_groups(ctx.state_root, names);

  // Each thread takes the next group not yet taken until none is left.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> wrote{false};
  const auto work = [&] {
    for (std::size_t g = next++; g < groups.size(); g = next++) {
      for (std::size_t i : groups[g]) {
        try {
          // The tab's carried text comes first, then all its terminal
          // holds, within what the terminal keeps.
          const std::string screen = ctx.probes.export_all(tabs[i].terminal, tabs[i].carried_text);
          if (screen.empty()) continue;
          storage::save_output_state(ctx.state_root, names[i], screen, lib::real_state_fs(), lib::FolderSync::kLater);
          wrote = true;
        } catch (const std::exception& e) {
          QV_WARN(kLogTarget, kFinalTextNotSaved, names[i], e.what());
        } catch (...) {
          QV_WARN(kLogTarget, kFinalTextNotSaved, names[i], "unknown error");
        }
      }
    }
  };
  const std::size_t workers = std::min(std::max<std::size_t>(ctx.final_save_workers, 1), groups.size());
  std::vector<std::thread> threads;
  for (std::size_t w = 1; w < workers; ++w) {
    try {
      threads.emplace_back([&work] {
        ::pthread_setname_np(::pthread_self(), kFinalSaveThreadName);
        work();
      });
    } catch (const std::system_error&) {
      break;  // fewer threads: the groups are shared among those there are
    }
  }
  work();
  for (std::thread& t : threads) t.join();
  // The texts' names are made durable together, once all are written.
  if (wrote) lib::real_state_fs().sync_dir(lib::per_tab_state_dir(ctx.state_root));
}

void persist_tabs(PersistContext& ctx, std::vector<Tab>& tabs, std::size_t active, bool final) {
  const Instant now = ctx.probes.now();

  account_active_time(ctx, tabs, active, now);
  account_energy(ctx, tabs, now);
  track_working_dirs(ctx, tabs, now);
  if (!ctx.read_only) {
    bool per_tab_due = true;
    // Files still under an earlier name move with the list when they can;
    // otherwise the list is written alone, naming each tab whose files
    // wait where they are. The list must not name names whose files are
    // elsewhere: moves go after every queued write has landed.
    ListStep step = ListStep::kNotWritten;
    if (final && ctx.writer) lib::flush_state_writer(*ctx.writer);
    // Before anything names or saves a new tab: what a closed tab left
    // under its name goes.
    if (final) {
      NewTabs fresh = take_new_tabs(ctx, tabs);
      if (!fresh.ids.empty()) clear_for_new_tabs(ctx.state_root, ctx.output_gate, *ctx.clearing, fresh);
    } else {
      queue_clearing(ctx, take_new_tabs(ctx, tabs));
    }
    if (!ctx.unlisted_moves.empty()) step = move_with_list(ctx, tabs, active, final);
    // A tab a file of which was set apart in a move writes every value of
    // its own anew under its name (its text through the output saver,
    // which writes a name it has not written yet).
    bool rewrite = false;
    for (Tab& tab : tabs) {
      if (!ctx.rewrite_values.contains(text_of(tab.id))) continue;
      tab.uptime_saved.reset();
      tab.energy_wh_saved.reset();
      tab.tokens_saved.reset();
      rewrite = true;
    }
    ctx.rewrite_values.clear();
    const std::string text = tabs_json_text(ctx, tabs, active);
    const std::uint32_t crc = lib::crc32(std::string_view(text));
    if (final) {
      if (step == ListStep::kNotWritten) {
        ctx.last_tabs_json_crc = crc;
        ctx.tabs_json.write_now(ctx.home_local_root, text);
      }
      // The output saver writes these files too: stop it first.
      if (ctx.output_gate) ctx.output_gate->close();
      save_final_outputs(ctx, tabs);
    } else if (step == ListStep::kNotWritten && (crc != ctx.last_tabs_json_crc || ctx.tabs_json.retry_due())) {
      ctx.last_tabs_json_crc = crc;
      if (ctx.writer) ctx.tabs_json.queue(*ctx.writer, ctx.home_local_root, text);
    }
    if (!final && !rewrite) {
      per_tab_due = !(ctx.last_per_tab_save && now >= *ctx.last_per_tab_save &&
                      now - *ctx.last_per_tab_save < kPerTabSaveInterval);
    }

    // The step's per-tab files, written together with one sync of their
    // folder: on the state writer, or here in the final call (jobs queued
    // after the last flush could be lost when the process ends).
    std::vector<lib::PerTabWrite> writes;
    if (per_tab_due) {
      for (Tab& tab : tabs) {
        const double secs = tab_uptime_secs(tab, now);
        if (!final && tab.uptime_saved && *tab.uptime_saved == secs) continue;
        tab.uptime_saved = secs;
        writes.push_back({lib::PerTabKind::Uptime, files_name_of(ctx, text_of(tab.id), text_of(tab.name)),
                          storage::number_state_text(secs)});
      }
      ctx.last_per_tab_save = now;
    }

    for (Tab& tab : tabs) {
      // A value not yet on disk (restored from the list alone) is written.
      if (!final && tab.energy_wh_saved && !(std::fabs(tab.energy_wh - *tab.energy_wh_saved) >= kEnergySaveStep)) {
        continue;
      }
      tab.energy_wh_saved = tab.energy_wh;
      writes.push_back({lib::PerTabKind::Power, files_name_of(ctx, text_of(tab.id), text_of(tab.name)),
                        storage::number_state_text(tab.energy_wh)});
    }

    scan_tokens(ctx, tabs, now, writes);
    if (final) {
      lib::write_per_tab_states(ctx.state_root, writes);
    } else if (!writes.empty()) {
      queue(ctx, [root = ctx.state_root, writes = std::move(writes)] { lib::write_per_tab_states(root, writes); });
    }
  }

  publish_pids(ctx, tabs);
}

}  // namespace quorvane::headless
