// The `style` command: folder rules (edited in preferences.json, picked up by
// the daemon when the file changes), per-tab overrides (sent to the daemon)
// and the list of folder rules.
#include "cli/cmd_style.h"

#include <fmt/format.h>

#include <cstdlib>

#include "cli/client_handlers.h"
#include "cli/hex_color.h"
#include "cli/prefs_document.h"
#include "cli/tab_list.h"
#include "lib/text.h"
#include "lib/utf8.h"
#include "lib/validators.h"
#include "model/json_record.h"
#include "model/json_writer.h"
#include "storage/preferences.h"

namespace quorvane::cli::style {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "style";
constexpr std::string_view kFolderStylesKey = "folder_styles";
constexpr std::string_view kColorKey = "color";
constexpr std::string_view kBadgeKey = "badge";
constexpr std::string_view kClearWord = "clear";
constexpr std::string_view kBgColorField = "bg-color";
constexpr std::string_view kBadgeField = "badge";

// Messages with {} are filled at run time through fmt::runtime, because they are string_views
// rather than format-string literals.
constexpr std::string_view kNotAColor = "style: {} is not #RRGGBB (or `clear`)\n";
constexpr std::string_view kNoTarget = "style: pass --folder <dir>, --tab <idx-or-uuid>, or --list\n";
constexpr std::string_view kNoRules =
    "no folder styles set \u2014 try: quorvane style --folder <dir> --color '#7a1f2b' --badge TAG\n";
constexpr std::string_view kRuleLine = "{}  color={}  badge={}\n";
constexpr std::string_view kAbsent = "-";
constexpr std::string_view kHomeUnset = "$HOME is unset";
constexpr std::string_view kNotAbsolute = "{}: expected an absolute path";
constexpr std::string_view kNothingToSet = "style: nothing to set \u2014 pass --color and/or --badge, or --clear\n";
constexpr std::string_view kReadFailed = "style: read {}: {}\n";
constexpr std::string_view kNotValidJson = "style: {} is not valid JSON \u2014 fix or remove it\n";
constexpr std::string_view kRulesUnreadable = "style: {}: folder_styles cannot be read \u2014 fix or remove it\n";
constexpr std::string_view kRootNotObject = "style: preferences.json root is not an object\n";
constexpr std::string_view kWriteFailed = "style: write {}: {}\n";
constexpr std::string_view kUpdated = "updated {} (applies within a tick)\n";
constexpr std::string_view kRestyled = "\u2713 tab {} restyled\n";

// Case-insensitive, so "CLEAR" and "Clear" also count. An empty optional is never clear.
bool is_clear(const std::optional<std::string>& v) { return v && lib::ascii_iequals(*v, kClearWord); }

// Rebuilds the folder_styles object from the table, writing only the fields that are set. A rule
// with neither field is written as an empty object.
model::JsonValue rules_document(const model::FolderStyleMap& table) {
  model::JsonValue out = model::JsonValue::object();
  for (const auto& [dir, rule] : table) {
    model::JsonValue r = model::JsonValue::object();
    if (rule.badge) r[std::string(kBadgeKey)] = *rule.badge;
    if (rule.color) r[std::string(kColorKey)] = *rule.color;
    out[dir] = std::move(r);
  }
  return out;
}

// The directory key of a --folder value, or the exit code after the message.
std::variant<std::string, int> folder_key(const std::string& typed) {
  fs::path path(typed);
  if (typed.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || !lib::is_valid_utf8(home)) {
      write_err_line(kPrefix, kHomeUnset);
      return 2;
    }
    path = fs::path(home) / typed.substr(2);
  }
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (!ec) path = std::move(resolved);
  std::string text = lib::utf8_lossy(path.string());
  while (!text.empty() && text.back() == '/') text.pop_back();
  if (text.empty() || text.front() != '/') {
    write_err_line(kPrefix, fmt::format(fmt::runtime(kNotAbsolute), typed));
    return 2;
  }
  return text;
}

// Reads through read_folder_styles, so an unreadable or malformed file lists as no rules instead
// of an error.
int list_rules() {
  const model::FolderStyleMap table = read_folder_styles(storage::preferences_path());
  if (table.empty()) {
    write_out(kNoRules);
    return 0;
  }
  std::string out;
  // One line per rule, with "-" for an unset color or badge, in the map's iteration order.
  for (const auto& [dir, rule] : table) {
    out += fmt::format(fmt::runtime(kRuleLine), dir, rule.color.value_or(std::string(kAbsent)),
                       rule.badge.value_or(std::string(kAbsent)));
  }
  write_out(out);
  return 0;
}

// Needs a valid folder key and at least one of clear, color or badge. Any read, parse, root or
// folder_styles problem exits 1 before anything is written.
int edit_folder(const StyleArgs& a) {
  auto key = folder_key(*a.folder);
  if (const int* code = std::get_if<int>(&key)) return *code;
  const std::string& dir = std::get<std::string>(key);
  if (!a.clear && !a.color && !a.badge) {
    write_err(kNothingToSet);
    return 2;
  }

  // The file is read once: the table edited is the one written back, and a
  // file or table that cannot be read is refused rather than replaced.
  const fs::path path = storage::preferences_path();
  auto text = read_prefs_text(path);
  if (!text.ok()) {
    write_err(fmt::format(fmt::runtime(kReadFailed), path.string(), text.error().message));
    return 1;
  }
  model::JsonValue doc = model::JsonValue::object();
  // An empty value skips parsing, and editing starts from an empty object.
  if (text.value()) {
    auto parsed = model::parse_json_value(*text.value());
    if (!parsed.ok()) {
      write_err(fmt::format(fmt::runtime(kNotValidJson), path.string()));
      return 1;
    }
    doc = std::move(parsed).value();
  }
  if (!doc.is_object()) {
    write_err(kRootNotObject);
    return 1;
  }
  auto table = folder_styles_of(doc);
  if (!table) {
    write_err(fmt::format(fmt::runtime(kRulesUnreadable), path.string()));
    return 1;
  }

  // --clear drops the whole rule, whatever --color or --badge also say.
  if (a.clear) {
    table->erase(dir);
  } else {
    model::FolderStyle rule;
    if (auto it = table->find(dir); it != table->end()) rule = it->second;
    // Only the given fields change, and "clear" unsets just that field. An existing color=#112233
    // badge=X with --badge clear keeps the color and drops the badge.
    if (a.color) rule.color = is_clear(a.color) ? std::nullopt : a.color;
    if (a.badge) rule.badge = is_clear(a.badge) ? std::nullopt : a.badge;
    // A rule left with neither field is removed rather than kept empty.
    if (!rule.color && !rule.badge) {
      table->erase(dir);
    } else {
      (*table)[dir] = rule;
    }
  }
  // An empty table removes the key, so the file keeps no empty folder_styles object.
  if (table->empty()) {
    doc.erase(std::string(kFolderStylesKey));
  } else {
    doc[std::string(kFolderStylesKey)] = rules_document(*table);
  }
  if (lib::Status st = write_prefs_document(path, doc); !st.ok()) {
    write_err(fmt::format(fmt::runtime(kWriteFailed), path.string(), st.error().message));
    return 1;
  }
  write_out(fmt::format(fmt::runtime(kUpdated), path.string()));
  return 0;
}

// Wraps one value as an object with a single member, for example color set to null when clearing.
std::string field_body(std::string_view member, const model::JsonValue& value) {
  model::JsonValue body = model::JsonValue::object();
  body[std::string(member)] = value;
  return model::write_json_value(body);
}

// Posts up to two requests, color to the bg-color route and then badge to the badge route, and
// stops at the first failure. --clear sends null to both. If the badge post fails, the color
// already sent stays applied.
int restyle_tab(const StyleArgs& a) {
  if (!a.clear && !a.color && !a.badge) {
    write_err(kNothingToSet);
    return 2;
  }
  auto target = find_tab_or_report(kPrefix, *a.tab);
  if (!target) return 1;
  const LocalApi* api = &target->api;
  const std::string& id = target->tab.id;
  // A default-constructed JsonValue, the same null that style_field_value returns for "clear".
  const model::JsonValue null_value;
  if (a.clear || a.color) {
    const model::JsonValue v = a.clear ? null_value : style_field_value(*a.color);
    if (auto st = post_tab_style_field(*api, id, kBgColorField, field_body(kColorKey, v)); !st.ok()) {
      write_err_line(kPrefix, st.error().message);
      return 1;
    }
  }
  if (a.clear || a.badge) {
    const model::JsonValue v = a.clear ? null_value : style_field_value(*a.badge);
    if (auto st = post_tab_style_field(*api, id, kBadgeField, field_body(kBadgeKey, v)); !st.ok()) {
      write_err_line(kPrefix, st.error().message);
      return 1;
    }
  }
  write_out(fmt::format(fmt::runtime(kRestyled), id));
  return 0;
}

}  // namespace

// The target check runs last, so a bad color or badge is reported even when no target was named.
std::variant<StyleArgs, int> parse_style_args(const std::vector<std::string>& words) {
  auto parsed = StyleArgs::parse_words(words);
  if (std::holds_alternative<int>(parsed)) return parsed;
  const StyleArgs& a = std::get<StyleArgs>(parsed);
  if (a.color && !is_clear(a.color) && !parse_hex_color(*a.color)) {
    write_err(fmt::format(fmt::runtime(kNotAColor), *a.color));
    return 2;
  }
  if (a.badge && !is_clear(a.badge)) {
    if (auto b = lib::validate_badge(*a.badge); !b.ok()) {
      write_err_line(kPrefix, b.error().message);
      return 2;
    }
  }
  if (!a.folder && !a.tab && !a.list) {
    write_err(kNoTarget);
    return 2;
  }
  return parsed;
}

// A document that is not an object gives an empty table. Unknown members inside a rule are
// ignored, and a rule object with neither field is kept as an empty rule.
std::optional<model::FolderStyleMap> folder_styles_of(const model::JsonValue& doc) {
  model::FolderStyleMap table;
  if (!doc.is_object()) return table;
  auto member = doc.find(kFolderStylesKey);
  if (member == doc.end()) return table;
  if (!member->is_object()) return std::nullopt;
  for (auto it = member->begin(); it != member->end(); ++it) {
    if (!it->is_object()) return std::nullopt;
    model::FolderStyle rule;
    // Loops over the two field names, each paired with a pointer into rule, so one body reads both
    // fields and applies the same string check.
    for (auto [name, field] : {std::pair{kColorKey, &rule.color}, std::pair{kBadgeKey, &rule.badge}}) {
      auto f = it->find(name);
      if (f == it->end()) continue;
      if (!f->is_string()) return std::nullopt;
      *field = f->get<std::string>();
    }
    table.emplace(it.key(), std::move(rule));
  }
  return table;
}

model::FolderStyleMap read_folder_styles(const std::filesystem::path& path) {
  auto text = read_prefs_text(path);
  if (!text.ok() || !text.value()) return {};
  auto doc = model::parse_json_value(*text.value());
  if (!doc.ok()) return {};
  return folder_styles_of(doc.value()).value_or(model::FolderStyleMap{});
}

model::JsonValue style_field_value(std::string_view text) {
  if (lib::ascii_iequals(text, kClearWord)) return model::JsonValue();
  return model::JsonValue(std::string(text));
}

lib::Status post_tab_style_field(const LocalApi& api, std::string_view tab_id, std::string_view field,
                                 std::string_view body) {
  const std::string path = tab_id_path(tab_id) + "/" + std::string(field);
  if (auto st = api_post_json_request(api, path).send_discarding(body); !st.ok()) {
    return lib::Error(std::string(field) + ": " + st.error().message);
  }
  return lib::Status::Ok();
}

// When several targets are given, --list wins over --folder and --folder over --tab.
int run(Args args) {
  // Args are copied into a vector because parse_style_args takes one.
  auto parsed = parse_style_args(std::vector<std::string>(args.begin(), args.end()));
  if (const int* code = std::get_if<int>(&parsed)) return *code;
  const StyleArgs& a = std::get<StyleArgs>(parsed);
  if (a.list) return list_rules();
  if (a.folder) return edit_folder(a);
  return restyle_tab(a);
}

}  // namespace quorvane::cli::style
