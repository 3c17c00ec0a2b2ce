// The `style` command's parts, exposed for its tests: folder rules in
// preferences.json (`folder_styles`) and per-tab colour and badge overrides
// through the daemon.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/client_api.h"
#include "cli/logs_style_args.h"
#include "lib/result.h"
#include "model/json_value.h"
#include "model/tab_settings.h"

namespace quorvane::cli::style {

// The words checked: colour, badge, and that a target was named. The exit
// code after the message on refusal (or the parser's code).
std::variant<StyleArgs, int> parse_style_args(const std::vector<std::string>& words);

// The folder rule table of the preferences file; empty for a missing or
// unreadable file, text that is not JSON, a root that is not an object, and
// a `folder_styles` of any other shape (one defect empties the table).
model::FolderStyleMap read_folder_styles(const std::filesystem::path& path);

// The table held by a parsed document: an empty table when the member is
// missing, nothing when it is present but not a table of rules.
std::optional<model::FolderStyleMap> folder_styles_of(const model::JsonValue& doc);

// "clear" in any ASCII case gives null; any other text a JSON string.
model::JsonValue style_field_value(std::string_view text);

// POST /tabs/by-id/<id>/<field> with `body`; the error is "{field}: {desc}".
lib::Status post_tab_style_field(const LocalApi& api, std::string_view tab_id, std::string_view field,
                                 std::string_view body);

}  // namespace quorvane::cli::style
