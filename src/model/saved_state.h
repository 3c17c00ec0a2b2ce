// The saved tab list of tabs.json: the tabs in tab-list order and the index
// of the active one. The reader checks kinds only: an empty name, an id that
// is no UUID or an active index outside the list pass unchanged.
//
// TabState reading: `name` is required; a missing `id` gets a fresh UUID v4;
// null is no value for the optional fields and fails for every other field.
// Array form: id, name and cwd must be present (cwd may be null), later
// elements may be left off. Writing: `id`, `name` and `cwd` always (cwd null
// when absent); every other field only when it differs from its default.
//
// A tab's per-tab files (its saved text, uptime, energy and token counters)
// lie under the file key of its name, unless its member "files_name" says
// otherwise: a renamed tab whose files could not move yet (another tab's
// files lie under its new name) is listed under its new name, with
// "files_name" the name its files are under. The member is one of the
// object form only, read by saved_state_from_json (a value that is no
// string is passed over) and written last in the tab's object when set; it
// is no element of the array form (whose 29 elements stay as they are). A
// list without it reads as before: every tab's files under its name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/json_record.h"
#include "model/preferences.h"
#include "model/tab_schedule.h"
#include "model/tab_settings.h"

namespace quorvane::model {

// The member of a saved tab that names where its files lie.
inline constexpr char kFilesNameKey[] = "files_name";

struct TabState {
  std::string id;  // UUID, hyphenated; filled with a fresh one when missing
  std::string name;
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> last_used_at;  // Unix milliseconds
  std::optional<std::string> output;          // saved screen text
  std::optional<double> uptime_secs;
  std::optional<double> energy_wh;
  std::optional<TokenUsage> tokens;
  bool colors_enabled = true;
  std::optional<std::string> agent_session_id;
  std::optional<std::string> agent_kind;
  std::optional<bool> agent_plan_mode;
  bool agent_daemon = false;  // the tab runs one of our own subcommands, not a shell
  StringMap tab_env;
  StringMap meta;
  std::optional<std::uint16_t> pinned_cols;
  std::optional<std::uint16_t> pinned_rows;
  std::string share_token_rw;  // "" when the tab has none
  std::string share_token_ro;
  bool locked = false;  // locked by hand
  bool net_disabled = false;
  std::vector<NetPreset> net_allow_presets;
  std::vector<std::string> net_allow_domains;
  std::vector<std::string> net_allow_cidrs;
  std::optional<std::string> bg_color;  // "#RRGGBB"
  std::optional<std::string> badge;
  std::optional<TabSchedule> schedule;
  TabResourceLimits limits;
  std::optional<SshAgentConfig> ssh_agent;
  // The name the tab's per-tab files lie under, when it is not `name` (the
  // list's "files_name"; not part of json_spec).
  std::optional<std::string> files_name;

  static const JsonRecordSpec<TabState>& json_spec();
  friend bool operator==(const TabState&, const TabState&) = default;
};

struct SavedState {
  std::vector<TabState> tabs;
  std::uint64_t active = 0;  // index into `tabs`
  bool windowed = false;     // read and kept, never written
  // Each tab's value as it stands in the text that was read, one per
  // record of `tabs`, members in file order, unknown ones and ones at their
  // default included; empty for a state not read from a text. Neither
  // written nor compared: a tab that cannot be rewritten from a live one
  // goes back into the file as it was.
  std::vector<OrderedJsonValue> tab_values;

  static const JsonRecordSpec<SavedState>& json_spec();
  friend bool operator==(const SavedState& a, const SavedState& b) {
    return a.tabs == b.tabs && a.active == b.active && a.windowed == b.windowed;
  }
};

// The name a saved tab's per-tab files lie under: `files_name`, else its name.
const std::string& files_name_of(const TabState& tab);
// The same for a saved tab's value as it stands in a list (object or array
// form); none for a value that is no saved tab.
std::optional<std::string> files_name_in(const OrderedJsonValue& tab_value);

// Reads a whole tabs.json text, `tab_values` and each tab's "files_name"
// included; the error carries its line and column.
lib::Result<SavedState> saved_state_from_json(std::string_view text);
// The list of saved tabs, and one saved tab, at the reader's cursor.
bool tab_state_list_from_json(JsonReader& r, std::vector<TabState>& out);
bool tab_state_from_json(JsonReader& r, TabState& out);
// Pretty text (no line feed at the end): the exact bytes of tabs.json.
std::string saved_state_to_json(const SavedState& state);
// The same with `kept_tabs` written after the records of `state.tabs`, each
// value as it is.
std::string saved_state_to_json(const SavedState& state, const std::vector<OrderedJsonValue>& kept_tabs);

}  // namespace quorvane::model
