/*
 * Converts between a live Tab and its saved TabState record. new_tab_state gives a default record
 * with a fresh random id. tab_state_of copies a tab's settings out, turning its shared texts into
 * plain strings with text_of. apply_tab_state moves a record's fields onto a tab, wrapping strings
 * with make_shared_text. A setting survives a save and a later restore only when both mappings
 * carry it.
 */
#include "headless/tab_state.h"

#include <utility>

#include "lib/paths.h"
#include "lib/utf8.h"
#include "model/uuid.h"

namespace quorvane::headless {

using daemon_state::make_shared_text;
using daemon_state::text_of;

model::TabState new_tab_state() {
  model::TabState s;
  s.id = model::new_uuid_v4();
  return s;
}

model::TabState tab_state_of(const Tab& tab) {
  // new_tab_state() with its fresh id replaced: the defaults without
  // drawing a random id that is overwritten at once.
  model::TabState s;
  s.id = text_of(tab.id);
  s.name = text_of(tab.name);
  s.cwd = text_of(tab.cwd_text);
  s.last_used_at = tab.last_used_at;
  s.colors_enabled = tab.colors_enabled;
  s.agent_session_id = text_of(tab.agent_session_id);
  s.agent_kind = text_of(tab.agent_kind);
  s.agent_plan_mode = tab.agent_plan_mode;
  s.agent_daemon = tab.agent_daemon;
  s.tab_env = tab.tab_env;
  s.meta = tab.meta;
  s.pinned_cols = tab.pinned_cols;
  s.pinned_rows = tab.pinned_rows;
  s.share_token_rw = text_of(tab.share_token_rw);
  s.share_token_ro = text_of(tab.share_token_ro);
  s.locked = tab.locked;
  s.net_disabled = tab.net_disabled;
  s.net_allow_presets = tab.net_allow_presets;
  s.net_allow_domains = tab.net_allow_domains;
  s.net_allow_cidrs = tab.net_allow_cidrs;
  s.bg_color = tab.bg_color;
  s.badge = tab.badge;
  s.schedule = tab.schedule;
  s.limits = tab.limits;
  s.ssh_agent = tab.ssh_agent;
  return s;
}

// Takes the record by value so that its strings and lists are moved into the tab, not copied.
void apply_tab_state(Tab& tab, model::TabState state) {
  tab.id = make_shared_text(std::move(state.id));
  tab.name = make_shared_text(std::move(state.name));
  // Shown and saved in one form, whatever form it was asked in.
  if (state.cwd && !state.cwd->empty()) state.cwd = lib::folder_form(*state.cwd);
  // cwd_text is replaced only when a cwd is present; with none, the tab keeps its earlier cwd_text
  // while tab.cwd becomes empty.
  if (state.cwd) tab.cwd_text = make_shared_text(lib::utf8_lossy(*state.cwd));
  tab.cwd = std::move(state.cwd);
  tab.last_used_at = state.last_used_at;
  // A record without uptime or energy starts the tab at 0 for each.
  tab.uptime_base_secs = uptime_base_from_secs(state.uptime_secs.value_or(0));
  tab.energy_wh = state.energy_wh.value_or(0);
  // The saved mark starts equal to the loaded energy: for example, 3.5 loaded gives 3.5 in both
  // fields.
  tab.energy_wh_saved = tab.energy_wh;
  tab.colors_enabled = state.colors_enabled;
  // Agent fields are overwritten only when the record has them; otherwise the tab keeps its
  // current values.
  if (state.agent_session_id) tab.agent_session_id = make_shared_text(std::move(*state.agent_session_id));
  if (state.agent_kind) tab.agent_kind = make_shared_text(std::move(*state.agent_kind));
  tab.agent_plan_mode = state.agent_plan_mode;
  tab.agent_daemon = state.agent_daemon;
  tab.tab_env = std::move(state.tab_env);
  tab.meta = std::move(state.meta);
  tab.pinned_cols = state.pinned_cols;
  tab.pinned_rows = state.pinned_rows;
  tab.share_token_rw = make_shared_text(std::move(state.share_token_rw));
  tab.share_token_ro = make_shared_text(std::move(state.share_token_ro));
  tab.locked = state.locked;
  tab.net_disabled = state.net_disabled;
  tab.net_allow_presets = std::move(state.net_allow_presets);
  tab.net_allow_domains = std::move(state.net_allow_domains);
  tab.net_allow_cidrs = std::move(state.net_allow_cidrs);
  tab.bg_color = std::move(state.bg_color);
  tab.badge = std::move(state.badge);
  tab.schedule = std::move(state.schedule);
  tab.limits = state.limits;
  tab.ssh_agent = std::move(state.ssh_agent);
}

}  // namespace quorvane::headless
