// `set-font` (the desktop terminal's font family and size in
// preferences.json) and `log` (the persisted logger filter in log.filter).
// Neither needs a running daemon.
#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <string>

#include "cli/client_handlers.h"
#include "lib/log.h"
#include "lib/paths.h"
#include "lib/text.h"
#include "storage/preferences.h"

namespace quorvane::cli {
namespace {

// Messages for set-font; usage faults exit 2 and save failures exit 1.
constexpr std::string_view kFontNeedsName = "set-font: --font expects a family name\n";
constexpr std::string_view kSizeRefused = "set-font: --size expects a number in (0, 200]\n";
constexpr std::string_view kFontUnexpected = "set-font: unexpected argument: {}\n";
constexpr std::string_view kFontNothing = "set-font: nothing to do \u2014 pass --font NAME and/or --size PX (see --help)\n";
constexpr std::string_view kFontSavePrefix = "set-font";
constexpr std::string_view kFontSetWithSize = "\u2713 font set: family={} size={}px\n";
constexpr std::string_view kFontSet = "\u2713 font set: family={}\n";
constexpr std::string_view kFontUnset = "(unset)";
constexpr std::string_view kFontWritten = "  written to preferences.json \u2014 relog / restart the desktop app to apply.\n";
// Upper bound checked by parse_size; the lower bound is only that the size must exceed 0.
constexpr float kMaxFontSize = 200.0f;

// Texts for the log command; the status report is built from them in order.
constexpr std::string_view kLogErrorPrefix = "quorvane log";
constexpr std::string_view kLogDisabled = "GUI logging disabled (applies on next launch).\n";
constexpr std::string_view kLogEnabled = "GUI logging enabled: filter '{}' (applies on next launch).\n";
constexpr std::string_view kLogFileLine = "\nLog file: {}\n";
constexpr std::string_view kLogOff = "GUI logging: OFF\n";
constexpr std::string_view kLogOn = "GUI logging: ON  filter '{}' (source: {})\n";
// Source names shown in the status line; an env source adds the variable's name after
// kEnvSourcePrefix.
constexpr std::string_view kPersistedSource = "persisted";
constexpr std::string_view kEnvSourcePrefix = "env ";
constexpr std::string_view kPersistedFileLine = "Persisted filter file: {}\n";
// The name of our logger's directive syntax, as the command's help gives it.
constexpr std::string_view kPresetHeader = "\nPresets (or pass a raw qvlog filter):\n";
// Fields: the preset name left-aligned and padded to 7 characters, its filter text, then its
// description.
constexpr std::string_view kPresetLine = "  log {:<7} {}  [{}]\n";
constexpr std::string_view kOffLine = "  log off      disable\n";

// One entry of the preset table: the word the user types, a function that builds the filter text
// on each call, and the text shown beside it in the report.
struct LogPreset {
  std::string_view name;
  std::string (*filter)();
  std::string_view description;
};

// Float in the shortest decimal form that reads back as the same number.
std::string shortest(float v) { return fmt::format("{}", v); }

// The whole text must be one number from std::from_chars within (0, 200]. "13.5" and "200" pass,
// while "12px", "0", "-3", "inf", "nan" and "250" fail. from_chars takes neither a leading '+' nor
// spaces.
std::optional<float> parse_size(std::string_view text) {
  float v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  if (!(v > 0.0f) || v > kMaxFontSize) return std::nullopt;  // NaN fails the first test
  return v;
}

// One builder per logging preset: the preset's filter text.
std::string log_preset_filter_input() { return std::string(lib::kInputLagLogTarget) + "=trace"; }
// The on preset's filter: a single level for every target.
std::string log_preset_filter_on() { return "debug"; }

// The order here sets the order of the status list; lookups compare the first word exactly against
// each name.
constexpr LogPreset kPresets[] = {
    {"input", log_preset_filter_input, "every keystroke (key/key_char), IME included"},
    {"on", log_preset_filter_on, "everything at debug level"},
};
}  // namespace

// Words are read as option-value pairs, and a repeated option keeps its last value. The word after
// an option is always taken as its value, even if it starts with --.
int cmd_set_font(Args args) {
  std::optional<std::string> family;
  std::optional<float> size;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    const bool has_value = i + 1 < args.size();
    if (word == "--font") {
      // A missing or all-whitespace family name is refused; the name is stored trimmed.
      const std::string_view v = has_value ? lib::trim_ws(args[++i]) : std::string_view();
      if (v.empty()) {
        write_err(kFontNeedsName);
        return 2;
      }
      family = std::string(v);
    } else if (word == "--size") {
      const auto v = has_value ? parse_size(args[++i]) : std::nullopt;
      if (!v) {
        write_err(kSizeRefused);
        return 2;
      }
      size = v;
    } else {
      write_err(fmt::format(fmt::runtime(kFontUnexpected), word));
      return 2;
    }
  }
  if (!family && !size) {
    write_err(kFontNothing);
    return 2;
  }
  const auto root = lib::config_dir();
  // Only the given members change; the rest of the loaded preferences are saved back as they were.
  model::Preferences prefs = storage::load_preferences(root);
  if (family) prefs.font_family = family;
  if (size) prefs.font_size = size;
  // A user file that does not parse is refused by the save, never replaced.
  if (lib::Status st = storage::save_preferences(root, prefs); !st.ok()) {
    write_err_line(kFontSavePrefix, st.error().message);
    return 1;
  }
  // The success line shows the merged result, so `--size 14` alone still prints the family already
  // on file, or (unset).
  const std::string shown_family = prefs.font_family ? *prefs.font_family : std::string(kFontUnset);
  write_out(prefs.font_size
                ? fmt::format(fmt::runtime(kFontSetWithSize), shown_family, shortest(*prefs.font_size))
                : fmt::format(fmt::runtime(kFontSet), shown_family));
  write_out(kFontWritten);
  return 0;
}

int cmd_log(Args args) {
  // No words, show or status prints the report; off or disable clears the saved filter; anything
  // else saves a filter.
  const std::string_view first = args.empty() ? std::string_view() : std::string_view(args[0]);
  if (args.empty() || first == "show" || first == "status") {
    std::string out;
    // An empty result means no filter from any source, which is reported as OFF.
    if (auto filter = lib::resolve_log_filter_with_source()) {
      // The place the filter came from: an environment variable that is set
      // but blank gave way to the next one.
      std::string source(kPersistedSource);
      if (filter->source == lib::LogFilterSource::kQuorvaneEnv) {
        source = std::string(kEnvSourcePrefix) + lib::kLogFilterEnv;
      } else if (filter->source == lib::LogFilterSource::kQvEnv) {
        source = std::string(kEnvSourcePrefix) + lib::kConventionalLogFilterEnv;
      }
      out += fmt::format(fmt::runtime(kLogOn), filter->filter, source);
    } else {
      out += kLogOff;
    }
    out += fmt::format(fmt::runtime(kPersistedFileLine), lib::log_filter_path().string());
    out += fmt::format(fmt::runtime(kLogFileLine), lib::log_file_path().string());
    out += kPresetHeader;
    // Each preset's filter is built here, so the report shows the exact text that `log <name>`
    // would save.
    for (const auto& p : kPresets) out += fmt::format(fmt::runtime(kPresetLine), p.name, p.filter(), p.description);
    out += kOffLine;
    write_out(out);
    return 0;
  }
  if (first == "off" || first == "disable") {
    if (lib::Status st = lib::save_log_filter(std::nullopt); !st.ok()) {
      write_err_line(kLogErrorPrefix, st.error().message);
      return 1;
    }
    write_out(kLogDisabled);
    return 0;
  }
  std::string filter;
  // A preset name as the first word saves that preset's filter and ignores any further words.
  for (const auto& p : kPresets) {
    if (first == p.name) filter = p.filter();
  }
  if (filter.empty()) {
    // Otherwise all words are joined with single spaces as a raw filter: `log a=info b=trace`
    // saves "a=info b=trace".
    for (const auto& w : args) {
      if (!filter.empty()) filter += ' ';
      filter += w;
    }
  }
  if (lib::Status st = lib::save_log_filter(filter); !st.ok()) {
    write_err_line(kLogErrorPrefix, st.error().message);
    return 1;
  }
  write_out(fmt::format(fmt::runtime(kLogEnabled), filter));
  write_out(fmt::format(fmt::runtime(kLogFileLine), lib::log_file_path().string()));
  return 0;
}

}  // namespace quorvane::cli
