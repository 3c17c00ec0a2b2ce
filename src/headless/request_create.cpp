// The create kind of the request step: queued creations looked into side by
// side and made in the order asked (creation_queue.h).
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>

#include "headless/request_step.h"
#include "headless/shell_folder.h"
#include "headless/start_folder.h"
#include "headless/tab_env.h"
#include "lib/paths.h"

namespace quorvane::headless {
namespace {

bool is_directory(const std::string& path) {
  struct stat st{};
  if (path.find('\0') != std::string::npos) return false;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The working directory of a new tab without looks: its own request's
// directory when that names a directory, else the front tab's current
// directory (or its recorded one), else none.
std::optional<std::string> create_cwd(const std::vector<Tab>& tabs, std::size_t active,
                                      const std::optional<std::string>& requested, RequestStepContext& ctx) {
  if (requested && is_directory(*requested)) return requested;
  if (active >= tabs.size()) return std::nullopt;
  const Tab& front = tabs[active];
  const auto live = tab_folder_now(ctx.proc ? *ctx.proc : agent_probe::live_proc(), front.child_pid);
  return folder_of_tab(front.start_folder.get(), live, front.cwd);
}

// What a creation inherits with looks: the front tab's last good folder
// (its shell's folder once a look confirmed that path, else the one it
// keeps), and, when its shell is in another folder now, that folder's path
// as read and the link through which a look reaches it. Read from /proc,
// which never waits on the folder's mount. A tab that keeps the folder it
// asked for (start_folder.h) offers that folder alone, and so does one
// whose shell's folder was removed or cannot be read.
struct Inherited {
  std::optional<std::string> last_good;
  std::optional<std::string> shell_now;
  std::string link;
};

Inherited inherited_folders(const std::vector<Tab>& tabs, std::size_t active, RequestStepContext& ctx) {
  Inherited out;
  if (active >= tabs.size()) return out;
  const Tab& front = tabs[active];
  const agent_probe::ProcFs& proc = ctx.proc ? *ctx.proc : agent_probe::live_proc();
  const std::optional<std::filesystem::path> read = shell_folder_of(proc, front.child_pid);
  const FolderLeadsThere confirmed = confirmed_by(front.folder_check, front.child_pid, true);
  const std::optional<std::filesystem::path> live = read && confirmed(*read) ? read : std::nullopt;
  out.last_good = folder_of_tab(front.start_folder.get(), live, front.cwd);
  if (!read || read->empty() || lib::bears_removed_mark(*read)) return out;
  if (front.start_folder && keeps_asked_folder(*front.start_folder, read)) return out;
  if (out.last_good && lib::same_path_components(*read, *out.last_good)) return out;
  std::optional<std::string> link = shell_folder_link(proc, front.child_pid);
  if (!link) return out;
  out.shell_now = read->string();
  out.link = std::move(*link);
  return out;
}

void settle_look(const std::vector<Tab>& tabs, std::size_t active, std::uint64_t order, QueuedCreation& c,
                 RequestStepContext& ctx);

// Starts the creation's look at c.folder (through `link` when given), due at
// `deadline`; the look tells the loop once it settles.
std::shared_ptr<const lib::FolderLooks::Pending> start_look(lib::FolderLooks& looks, std::uint64_t order,
                                                            const std::string& folder, const std::string& link,
                                                            std::chrono::steady_clock::time_point deadline,
                                                            RequestStepContext& ctx) {
  auto told = [settled = ctx.creations.settled, order, wake = ctx.wake] {
    settled->add(order);
    if (wake) wake();
  };
  if (link.empty()) return looks.start(folder, deadline, std::move(told));
  return looks.start_through(link, folder, deadline, std::move(told));
}

// Chooses the creation's folder and starts its look; the look tells the
// loop once it settles (or it settled at once, and the creation moves on
// now). Without looks the folder is chosen here and the creation is ready.
//
// A creation that inherits from a front shell that moved since its folder
// was last confirmed looks at the folder the shell is in now, through the
// shell's cwd link, so that what confirms the path is the very folder the
// shell is in (never a mount put over its path meanwhile); the front tab's
// last good folder is looked into beside it, due at the same time, so a
// creation whose shell's folder does not answer waits one bound in all.
void begin_look(const std::vector<Tab>& tabs, std::size_t active, std::uint64_t order, QueuedCreation& c,
                RequestStepContext& ctx) {
  lib::FolderLooks* looks = ctx.spawn ? ctx.spawn->folders : nullptr;
  if (!looks) {
    c.folder = create_cwd(tabs, active, c.requested, ctx);
    ctx.creations.ready.insert(order);
    return;
  }
  std::string link;
  if (!c.inheriting && c.requested && !c.requested->empty()) {
    c.folder = c.requested;
  } else {
    c.inheriting = true;
    Inherited from = inherited_folders(tabs, active, ctx);
    c.folder = std::move(from.last_good);
    if (from.shell_now) {
      c.fallback = std::exchange(c.folder, std::move(from.shell_now));
      c.through_shell = true;
      link = std::move(from.link);
    }
  }
  if (!c.folder || c.folder->empty()) {
    c.folder.reset();
    c.found = lib::FolderLook{};
    ctx.creations.ready.insert(order);
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kFolderAnswerBound;
  c.look = start_look(*looks, order, *c.folder, link, deadline, ctx);
  if (c.fallback && !c.fallback->empty()) c.fallback_look = start_look(*looks, order, *c.fallback, {}, deadline, ctx);
  // The creation's bound: its looks' (side by side, due together), once
  // every one of them has started.
  ctx.creations.look_started(
      order, [look = c.look, beside = c.fallback_look]() -> std::optional<std::chrono::steady_clock::time_point> {
        if (!look->started() || (beside && !beside->started())) return std::nullopt;
        return beside ? std::max(look->deadline(), beside->deadline()) : look->deadline();
      });
  if (c.look->settled()) settle_look(tabs, active, order, c, ctx);
}

// Whether a look through the front shell's cwd link confirms `read`, the
// path the shell's folder was read by: a directory that path leads to, as
// the system names it (a look that reached the shell after it moved on says
// nothing of the path read).
bool confirms(const lib::FolderLook& got, const std::string& read) {
  return got.is_directory() && (!got.path || *got.path == read);
}

// The creation's look has settled. A look at the front shell's folder that
// confirms its path makes it the creation's folder; otherwise the front
// tab's last good folder's look, started beside it, answers in its place. A
// requested folder that is no directory gives way to the inherited one,
// which is looked into in turn; otherwise the creation is ready to be made
// with what its look found.
void settle_look(const std::vector<Tab>& tabs, std::size_t active, std::uint64_t order, QueuedCreation& c,
                 RequestStepContext& ctx) {
  lib::FolderLook got = c.look->result();
  c.look.reset();
  if (std::exchange(c.through_shell, false)) {
    std::optional<std::string> fallback = std::exchange(c.fallback, std::nullopt);
    std::shared_ptr<const lib::FolderLooks::Pending> beside = std::exchange(c.fallback_look, nullptr);
    if (!confirms(got, *c.folder)) {
      c.folder = std::move(fallback);
      c.look = std::move(beside);
      if (!c.look) {
        c.folder.reset();
        c.found = lib::FolderLook{};
        ctx.creations.ready.insert(order);
      } else if (c.look->settled()) {
        settle_look(tabs, active, order, c, ctx);
      }
      return;
    }
  }
  if (!c.inheriting && !got.is_directory() && got.answer != lib::FolderLook::Answer::kNoAnswer) {
    c.inheriting = true;  // not an existing directory: the front tab's folder
    begin_look(tabs, active, order, c, ctx);
    return;
  }
  c.found = std::move(got);
  ctx.creations.ready.insert(order);
}

// The creation `order` whose look was said to have settled, when it has.
void look_settled(const std::vector<Tab>& tabs, std::size_t active, std::uint64_t order, RequestStepContext& ctx) {
  auto it = ctx.creations.waiting.find(order);
  if (it == ctx.creations.waiting.end()) return;
  QueuedCreation& c = it->second;
  // A look given up for the inherited folder's may still tell of itself.
  if (!c.look || !c.look->settled()) return;
  settle_look(tabs, active, order, c, ctx);
}

// Makes the creation, appended at the end of the list.
void make_creation(std::vector<Tab>& tabs, QueuedCreation c, RequestStepContext& ctx) {
  // The room the route held for this tab ends with its creation, started
  // or not: a started tab's descriptors are open by then.
  const daemon_state::CreationReservation held = std::move(c.reservation);
  TabSpawnInputs in = new_tab_inputs(default_tab_name(tabs, ctx.name_holds_files), ctx, std::move(c.id));
  in.state.cwd = std::move(c.folder);
  if (ctx.spawn && ctx.spawn->folders) in.folder = std::move(c.found);
  env_map_extend(in.env, color_env(true));
  std::optional<Tab> tab;
  const std::string name = in.state.name;
  try {
    tab = start_tab(std::move(in), ctx);
  } catch (const std::exception& e) {
    // One creation that cannot be completed never takes the others (or
    // the step) with it.
    if (ctx.log) ctx.log(LogLevel::Warn, kLogTarget, fmt::format(fmt::runtime(kSpawnFailedFormat), name, e.what()));
    return;
  }
  if (!tab) return;  // the spawner logged it
  if (ctx.groups) ctx.groups->apply_limits(tab->id ? *tab->id : std::string(), tab->child_pid, ctx.default_limits);
  tabs.push_back(std::move(*tab));
}

}  // namespace

void apply_create_requests(std::vector<Tab>& tabs, std::size_t& active,
                           std::vector<daemon_state::CreateRequest> requests, RequestStepContext& ctx) {
  for (auto& r : requests) {
    QueuedCreation c;
    c.reservation = std::move(r.reservation);
    c.id = std::move(r.id);
    c.requested = std::move(r.cwd);
    ctx.creations.push(std::move(c));
  }
  start_queued_creations(tabs, active, ctx);
}

void start_queued_creations(std::vector<Tab>& tabs, std::size_t& active, RequestStepContext& ctx) {
  CreationQueue& q = ctx.creations;
  // The looks that told of themselves (a creation whose requested folder is
  // no directory goes on to the inherited one's at once).
  for (const std::uint64_t order : q.settled->take()) look_settled(tabs, active, order, ctx);
  // Every creation's folder is looked into at once, side by side.
  while (!q.unlooked.empty() && ctx.share.may_look()) {
    const std::uint64_t order = q.unlooked.front();
    q.unlooked.pop_front();
    auto it = q.waiting.find(order);
    if (it == q.waiting.end()) continue;
    ctx.share.looked = true;
    bool begun = false;
    apply_one(ctx, "create", [&] {
      begin_look(tabs, active, order, it->second, ctx);
      begun = true;
    });
    // Logged: the creation goes, and its room with it.
    if (!begun) (void)q.take(order);
  }
  // Made in the order asked. The creations the choice looks at have their
  // ended looks taken first, whether or not anybody told of them: a look
  // whose bound has passed by the moment judged has settled by then.
  const auto settle = [&](std::uint64_t order) { look_settled(tabs, active, order, ctx); };
  while (ctx.share.may_spawn()) {
    const std::optional<std::uint64_t> order = q.next_to_make(std::chrono::steady_clock::now(), settle);
    if (!order) break;
    std::optional<QueuedCreation> c = q.take(*order);
    if (!c) continue;
    ctx.share.spawned = true;
    make_creation(tabs, std::move(*c), ctx);
  }
}

}  // namespace quorvane::headless
