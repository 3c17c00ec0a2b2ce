// Which tab a creation of ours made. The daemon's answer to `POST /tabs`
// names the id the new tab will carry; a command that creates a tab waits
// for that id to be listed and acts on that tab only, whatever other
// clients create meanwhile. An answer that names no id (a daemon that does
// not) leaves the command the list's growth to go by, by its own rule.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/client_api.h"
#include "cli/pace.h"
#include "cli/tab_list.h"
#include "lib/folder_bound.h"
#include "lib/result.h"
#include "model/json_value.h"

namespace quorvane::cli {

// How long a command waits for its new tab to be listed: as long as the
// daemon may take to make it.
inline constexpr std::chrono::milliseconds kNewTabWait = lib::kTabCreationWait;
// kNewTabWait in whole seconds, as the commands' messages name it.
inline constexpr long long kNewTabWaitSecs = std::chrono::duration_cast<std::chrono::seconds>(kNewTabWait).count();

// The id a `POST /tabs` answer names: the `id` member of a JSON object, when
// it is a non-empty string. Any other answer (no `id`, another type, no
// object, no JSON) names none.
std::optional<std::string> created_tab_id(std::string_view answer);

// Sends `POST /tabs` with the JSON `body`; the id its answer names (none
// when it names none). The error is the request's own text.
lib::Result<std::optional<std::string>> post_new_tab(const LocalApi& api, std::string_view body);

// The listed tab whose `id` is `id`; nullptr when none is.
const model::JsonValue* listed_tab_with_id(const TabList& tabs, std::string_view id);

// Picks the new tab out of a list read after the creation; nullptr while it
// is not there.
using NewTabPick = std::function<const model::JsonValue*(const TabList&)>;

// The tab with the answer's id when the answer named one, else `by_growth`
// (the command's rule for a daemon that names none).
NewTabPick pick_new_tab(const std::optional<std::string>& id, NewTabPick by_growth);

// Reads the tab list every `poll`, sleeping first, until `pick` finds the
// new tab (its value) or `wait` has passed since the call (none: the
// creation was dropped, or is not made yet). A failed read goes on to the
// next one, unless `failed_read_ends`: then its error is the result.
lib::Result<std::optional<model::JsonValue>> await_new_tab(const LocalApi& api, const Pace& pace,
                                                            std::chrono::milliseconds poll,
                                                            std::chrono::milliseconds wait, const NewTabPick& pick,
                                                            bool failed_read_ends);

}  // namespace quorvane::cli
