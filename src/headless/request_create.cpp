// The create kind of the request step: queued creations looked into side by
// side and made in the order asked (creation_queue.h).
#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <utility>

#include "headless/request_step.h"
#include "headless/shell_folder.h"
#include "headless/tab_env.h"

namespace quorvane::headless {
namespace {

bool is_directory(const std::string& path) {
  struct stat st{};
  if (path.find('\0') != std::string::npos) return false;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The working directory of a new tab without looks: its own request's
// directory when that names a directory, else the front tab's current
// directory (or its recorded one; with looks, the current one only once a
// look confirmed its path), else none.
std::optional<std::string> create_cwd(const std::vector<Tab>& tabs, std::size_t active,
                                      const std::optional<std::string>& requested, RequestStepContext& ctx) {
  if (requested && is_directory(*requested)) return requested;
  if (active >= tabs.size()) return std::nullopt;
  const Tab& front = tabs[active];
  const bool looks = ctx.spawn && ctx.spawn->folders;
  const auto live = tab_folder_now(ctx.proc ? *ctx.proc : agent_probe::live_proc(), front.child_pid,
                                   confirmed_by(front.folder_check, front.child_pid, looks));
  return folder_of_tab(front.start_folder.get(), live, front.cwd);
}

// The folder a creation inherits: the front tab's current directory (or
// its recorded one); none without a front tab. Read from /proc, which
// never waits on the folder's mount.
std::optional<std::string> inherited_cwd(const std::vector<Tab>& tabs, std::size_t active, RequestStepContext& ctx) {
  return create_cwd(tabs, active, std::nullopt, ctx);
}

void settle_look(const std::vector<Tab>& tabs, std::size_t active, std::uint64_t order, QueuedCreation& c,
                 RequestStepContext& ctx);

// Chooses the creation's folder and starts its look; the look tells the
// loop once it settles (or it settled at once, and the creation moves on
// now). Without looks the folder is chosen here and the creation is ready.
void begin_look(const std::vector<Tab>& tabs, std::size_t active, std::uint64_t order, QueuedCreation& c,
                RequestStepContext& ctx) {
  lib::FolderLooks* looks = ctx.spawn ? ctx.spawn->folders : nullptr;
  if (!looks) {
    c.folder = create_cwd(tabs, active, c.requested, ctx);
    ctx.creations.ready.insert(order);
    return;
  }
  c.folder = (!c.inheriting && c.requested && !c.requested->empty()) ? c.requested : inherited_cwd(tabs, active, ctx);
  if (!c.folder || c.folder->empty()) {
    c.folder.reset();
    c.found = lib::FolderLook{};
    ctx.creations.ready.insert(order);
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kFolderAnswerBound;
  c.look = looks->start(*c.folder, deadline, [settled = ctx.creations.settled, order, wake = ctx.wake] {
    settled->add(order);
    if (wake) wake();
  });
  ctx.creations.look_started(order, [look = c.look]() -> std::optional<std::chrono::steady_clock::time_point> {
    if (!look->started()) return std::nullopt;
    return look->deadline();
  });
  if (c.look->settled()) settle_look(tabs, active, order, c, ctx);
}

// The creation's look has settled: a requested folder that is no directory
// gives way to the inherited one, which is looked into in turn; otherwise
// the creation is ready to be made with what its look found.
void settle_look(const std::vector<Tab>& tabs, std::size_t active, std::uint64_t order, QueuedCreation& c,
                 RequestStepContext& ctx) {
  lib::FolderLook got = c.look->result();
  c.look.reset();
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
