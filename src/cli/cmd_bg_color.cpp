/*
 * Sets a tab's background colour through the daemon, or the global default in a preferences file.
 * cmd_bg_color separates flags from positionals and picks the form. The tab form resolves the tab,
 * checks the colour and posts a JSON body holding the colour or null. The global form reads the
 * existing file as a JSON object, sets or erases kTabBgColorKey, and writes the object back, so
 * the file's other keys are kept. Exit codes are 0 on success, 1 on a lookup, read or write
 * failure, and 2 on bad usage or an invalid colour.
 */
#include "cli/cmd_bg_color.h"

#include <fmt/format.h>

#include <string>
#include <system_error>
#include <vector>

#include "cli/client_api.h"
#include "cli/client_handlers.h"
#include "cli/hex_color.h"
#include "cli/prefs_document.h"
#include "cli/tab_list.h"
#include "lib/file_io.h"
#include "lib/text.h"
#include "model/json_record.h"
#include "model/json_writer.h"
#include "storage/preferences.h"

namespace quorvane::cli {
namespace {

// Matches kClearWord ignoring ASCII case, so "Clear" and "CLEAR" also clear.
bool is_clear(std::string_view word) { return lib::ascii_iequals(word, kClearWord); }

int bg_color_tab(std::string_view key, std::string_view color) {
  // find_tab_or_report prints its own error. The tab is resolved before the colour is checked, so
  // an unknown tab is reported even when the colour is also bad.
  auto target = find_tab_or_report(kBgColorName, key);
  if (!target) return 1;
  const LocalApi* api = &target->api;
  const ResolvedTab* tab = &target->tab;
  const bool clear = is_clear(color);
  if (!clear && !valid_hex_color(color)) {
    write_err(fmt::format(fmt::runtime(kBgColorInvalid), color));
    return 2;
  }
  // A null colour asks for the override to be cleared. Otherwise append_json_string quotes and
  // escapes the colour, e.g. #1a2b3c gives {"color":"#1a2b3c"}.
  std::string body = "{\"color\":null}";
  if (!clear) {
    body = "{\"color\":";
    model::append_json_string(body, color);
    body += "}";
  }
  // Only the post's success or failure is used; the reply body is dropped.
  if (auto st = api_post_json_request(*api, tab_id_path(tab->id) + "/bg-color").send_discarding(body); !st) {
    write_err_line(kBgColorName, st.error().message);
    return 1;
  }
  write_out(clear ? fmt::format(fmt::runtime(kBgColorCleared), tab->id)
                  : fmt::format(fmt::runtime(kBgColorSet), color, tab->id));
  return 0;
}

}  // namespace

int bg_color_global(const std::filesystem::path& file, std::string_view color) {
  model::JsonValue root = model::JsonValue::object();
  std::error_code ec;
  // When the file is not found, the command starts from an empty object. An existing file must be
  // readable JSON with an object root; otherwise the command stops without writing.
  if (std::filesystem::status(file, ec).type() != std::filesystem::file_type::not_found && !ec) {
    auto text = lib::read_file_or_error(file);
    if (!text) {
      write_err(fmt::format(fmt::runtime(kBgColorRead), file.string(), text.error().message));
      return 1;
    }
    auto parsed = model::parse_json_value(*text);
    // A file that does not parse is the user's to fix: writing a fresh
    // object over it would lose every other setting it holds.
    if (!parsed.ok()) {
      write_err(fmt::format(fmt::runtime(kBgColorNotJson), file.string()));
      return 1;
    }
    if (!parsed->is_object()) {
      write_err(kBgColorRootNotObject);
      return 1;
    }
    root = std::move(parsed).value();
  }
  // Clearing erases the key, which does nothing when the key is absent. Setting stores the colour
  // string as given, keeping its case. The colour is checked only after the file was read, so a
  // broken file is reported ahead of a bad colour.
  if (is_clear(color)) {
    root.erase(std::string(kTabBgColorKey));
  } else if (valid_hex_color(color)) {
    root[std::string(kTabBgColorKey)] = std::string(color);
  } else {
    write_err(fmt::format(fmt::runtime(kBgColorInvalid), color));
    return 2;
  }
  // The document writer makes the folder and names no file in its error:
  // the message names it once.
  if (auto st = write_prefs_document(file, root); !st) {
    write_err(fmt::format(fmt::runtime(kBgColorWrite), file.string(), st.error().message));
    return 1;
  }
  write_out(fmt::format(fmt::runtime(kBgColorUpdated), file.string()));
  return 0;
}

// Every word is scanned. A help flag anywhere prints help to stderr and returns 0 at once, and -g
// or --global anywhere selects the global form. Every other word is kept as a positional, in
// order.
int cmd_bg_color(Args args) {
  if (args.empty()) {
    write_err(kBgColorUsage);
    return 2;
  }
  bool global = false;
  std::vector<std::string_view> positionals;
  for (const std::string& w : args) {
    if (w == "-h" || w == "--help") {
      write_err(kBgColorHelp);
      return 0;
    }
    if (w == "-g" || w == "--global") {
      global = true;
    } else {
      positionals.push_back(w);
    }
  }
  // The global form uses only the first positional and ignores any others, e.g. `-g #112233 x`
  // sets #112233.
  if (global) {
    if (positionals.empty()) {
      write_err(kBgColorMissing);
      return 2;
    }
    return bg_color_global(storage::preferences_path(), positionals[0]);
  }
  // The tab form needs exactly two positionals: the tab key (index or id) and the colour.
  if (positionals.size() != 2) {
    write_err(kBgColorUsage);
    return 2;
  }
  return bg_color_tab(positionals[0], positionals[1]);
}

}  // namespace quorvane::cli
