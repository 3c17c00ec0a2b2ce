/*
 * Reads and writes the saved tab session while carrying along tab data that the record does not
 * model. On reading, the text is parsed a second time as an ordered value tree, so each tab's raw
 * value and any files-name key can be kept beside the typed tabs. On writing, the plain pretty
 * form is used unless some tab has a files name or raw tabs are to be appended. In that case the
 * record is turned into an ordered tree, patched and then written.
 */
#include "model/saved_state.h"

#include <algorithm>

#include "model/uuid.h"

namespace quorvane::model {

const JsonRecordSpec<TabState>& TabState::json_spec() {
  using T = TabState;
  static const JsonRecordSpec<TabState> spec(
      "TabState",
      defaulted_field("id", &T::id).default_with(new_uuid_v4),
      required_field("name", &T::name),
      optional_field("cwd", &T::cwd),
      optional_field("last_used_at", &T::last_used_at).left_off().omit_when_empty(),
      optional_field("output", &T::output).left_off().omit_when_empty(),
      optional_field("uptime_secs", &T::uptime_secs).left_off().omit_when_empty(),
      optional_field("energy_wh", &T::energy_wh).left_off().omit_when_empty(),
      optional_field("tokens", &T::tokens).left_off().omit_when_empty(),
      defaulted_field("colors_enabled", &T::colors_enabled, true).omit_when_default(),
      optional_field("agent_session_id", &T::agent_session_id).left_off().omit_when_empty(),
      optional_field("agent_kind", &T::agent_kind).left_off().omit_when_empty(),
      optional_field("agent_plan_mode", &T::agent_plan_mode).left_off().omit_when_empty(),
      defaulted_field("agent_daemon", &T::agent_daemon, false).omit_when_default(),
      defaulted_field("tab_env", &T::tab_env).omit_when_empty(),
      defaulted_field("meta", &T::meta).omit_when_empty(),
      optional_field("pinned_cols", &T::pinned_cols).left_off().omit_when_empty(),
      optional_field("pinned_rows", &T::pinned_rows).left_off().omit_when_empty(),
      defaulted_field("share_token_rw", &T::share_token_rw).omit_when_empty(),
      defaulted_field("share_token_ro", &T::share_token_ro).omit_when_empty(),
      defaulted_field("locked", &T::locked, false).omit_when_default(),
      defaulted_field("net_disabled", &T::net_disabled, false).omit_when_default(),
      defaulted_field("net_allow_presets", &T::net_allow_presets).omit_when_empty(),
      defaulted_field("net_allow_domains", &T::net_allow_domains).omit_when_empty(),
      defaulted_field("net_allow_cidrs", &T::net_allow_cidrs).omit_when_empty(),
      optional_field("bg_color", &T::bg_color).left_off().omit_when_empty(),
      optional_field("badge", &T::badge).left_off().omit_when_empty(),
      optional_field("schedule", &T::schedule).left_off().omit_when_empty(),
      defaulted_field("limits", &T::limits)
          .omit_when([](const TabResourceLimits& l) { return l.empty(); }),
      optional_field("ssh_agent", &T::ssh_agent).left_off().omit_when_empty());
  return spec;
}

const JsonRecordSpec<SavedState>& SavedState::json_spec() {
  static const JsonRecordSpec<SavedState> spec(
      "SavedState",
      required_field("tabs", &SavedState::tabs),
      required_field<JsonUsizeCodec>("active", &SavedState::active),
      defaulted_field("windowed", &SavedState::windowed, false).omit_when([](bool) {
        return true;
      }));
  return spec;
}

// Returns the tab's own files_name when it is set, and otherwise its tab name.
const std::string& files_name_of(const TabState& tab) { return tab.files_name ? *tab.files_name : tab.name; }

std::optional<std::string> files_name_in(const OrderedJsonValue& tab_value) {
  if (tab_value.is_object()) {
    // kFilesNameKey is tried before "name", and a key whose value is not a string is passed over;
    // for example, {"name":"a"} gives "a".
    for (const char* key : {kFilesNameKey, "name"}) {
      const auto it = tab_value.find(key);
      if (it != tab_value.end() && it->is_string()) return it->get<std::string>();
    }
  } else if (tab_value.is_array() && tab_value.size() > 1 && tab_value[1].is_string()) {
    return tab_value[1].get<std::string>();
  }
  return std::nullopt;
}

namespace {

// The tab values of a text the record reader has accepted: the `tabs`
// member of the object form, the first element of the array form.
std::vector<OrderedJsonValue> tab_values_of(std::string_view text) {
  JsonReader r(text);
  OrderedJsonValue doc;
  // A parse failure or trailing text gives an empty list, which the caller then cannot pair with a
  // non-empty set of typed tabs.
  if (!read_json_tree_value(r, doc) || !r.finish()) return {};
  const OrderedJsonValue* tabs = nullptr;
  if (doc.is_object()) {
    const auto it = doc.find("tabs");
    if (it != doc.end()) tabs = &*it;
  } else if (doc.is_array() && !doc.empty()) {
    // In the array form, the tabs are the first element, because `tabs` is the first field of the
    // SavedState spec.
    tabs = &doc.front();
  }
  if (!tabs || !tabs->is_array()) return {};
  return tabs->get<std::vector<OrderedJsonValue>>();
}

}  // namespace

lib::Result<SavedState> saved_state_from_json(std::string_view text) {
  lib::Result<SavedState> state = read_json<SavedState>(text);
  if (!state.ok()) return state;
  // The typed read has already accepted this text, so this second parse only recovers what the
  // spec drops: the raw tab values and any files-name key.
  std::vector<OrderedJsonValue> values = tab_values_of(text);
  // When the counts differ, the raw values cannot be paired with the typed tabs by index, so the
  // state is returned without them.
  if (values.size() != state.value().tabs.size()) return state;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!values[i].is_object()) continue;
    const auto it = values[i].find(kFilesNameKey);
    if (it != values[i].end() && it->is_string()) state.value().tabs[i].files_name = it->get<std::string>();
  }
  state.value().tab_values = std::move(values);
  return state;
}

bool tab_state_list_from_json(JsonReader& r, std::vector<TabState>& out) {
  return JsonCodec<std::vector<TabState>>::read(r, out);
}

bool tab_state_from_json(JsonReader& r, TabState& out) { return JsonCodec<TabState>::read(r, out); }

std::string saved_state_to_json(const SavedState& state) { return saved_state_to_json(state, {}); }

std::string saved_state_to_json(const SavedState& state, const std::vector<OrderedJsonValue>& kept_tabs) {
  const bool files_elsewhere =
      std::any_of(state.tabs.begin(), state.tabs.end(), [](const TabState& t) { return t.files_name.has_value(); });
  // With nothing to add, the output is exactly the record's plain pretty form.
  if (kept_tabs.empty() && !files_elsewhere) return write_json(state, JsonStyle::kPretty);
  OrderedJsonValue doc = to_ordered_json_tree(state);
  OrderedJsonValue& tabs = doc["tabs"];
  // Both sizes bound the loop, so the tree is never indexed past its end. Each set files_name is
  // written under kFilesNameKey into the tab object at the same index.
  for (std::size_t i = 0; i < state.tabs.size() && i < tabs.size(); ++i) {
    if (state.tabs[i].files_name) tabs[i][kFilesNameKey] = *state.tabs[i].files_name;
  }
  // Kept raw tabs follow the record's own tabs, in the order given.
  for (const OrderedJsonValue& tab : kept_tabs) tabs.push_back(tab);
  return write_json_value(doc, JsonStyle::kPretty);
}

}  // namespace quorvane::model
